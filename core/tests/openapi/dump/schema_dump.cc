// Writes the embedded schema documents and the sample rows with our validator's verdicts to a
// folder, for an independent validator to check: <dir>/<document path> for each document and
// <dir>/samples.json, a list of {"path", "row", "valid"}. Exit status 0 when all was written.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "openapi/json_text.h"
#include "openapi/sample_rows.h"
#include "openapi/schema.h"
#include "openapi/schema_documents.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using vellumar::openapi::Json;
  namespace schema = vellumar::openapi::schema;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output directory>\n", argv[0]);
    return 2;
  }
  const fs::path dir = argv[1];
  for (const auto& d : schema::documents()) {
    const fs::path file = dir / std::string(d.path);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << d.text;
  }
  Json samples = Json::array();
  for (const auto& s : vellumar::openapi::test::sample_rows()) {
    auto v = schema::compile(s.path);
    if (!v.ok()) {
      std::fprintf(stderr, "%s\n", v.error().debug().c_str());
      return 1;
    }
    const Json row = vellumar::openapi::test::sample_instance(s);
    samples.push_back({{"path", s.path}, {"row", row}, {"valid", v->valid(row)}});
  }
  std::ofstream out(dir / "samples.json", std::ios::binary);
  out << vellumar::openapi::json_text(samples);
  return out.good() ? 0 : 1;
}
