// The members of `Store` that build and fill the two column readers: build_static_reader and
// static_read for static series on one timeline, build_forecast_reader and forecast_read for
// forecasts on one window timeline.
#include <algorithm>
#include <iterator>
#include <variant>

#include "convert/filters.h"
#include "convert/instants.h"
#include "frame/args.h"
#include "frame/exceptions.h"
#include "store/forecast_reader.h"
#include "store/static_reader.h"
#include "store/store_object.h"

namespace vellumar::py {
namespace {

// resolution, window_start, window_length and time_series_type, then the reader filter keywords.
PyObject* build_static_reader(PyObject* self, PyObject* args, PyObject* kwargs) {
  // The fifteen pointers passed to bind_arguments below and the fifteen O units of its format only
  // line up with `o` when the filter keyword table yields eleven names, which the static_assert
  // pins through the size of this table.
  static const char* const names[] = {"resolution", "window_start", "window_length", "time_series_type",
                                      VELLUMAR_READER_FILTER_KEYWORD_TABLE(VELLUMAR_KEYWORD_NAME_) nullptr};
  static_assert(std::size(names) == 4 + kReaderFilterKeywordCount + 1, "one unit of the format per name");
  PyObject* o[std::size(names) - 1] = {};
  // Only resolution may be given by position; the '$' makes every later name keyword-only, and
  // each slot of `o` stays null when its argument is left out.
  if (!bind_arguments(args, kwargs, "|O$OOOOOOOOOOOOOO:build_static_reader", names, &o[0], &o[1], &o[2], &o[3],
                      &o[4], &o[5], &o[6], &o[7], &o[8], &o[9], &o[10], &o[11], &o[12], &o[13], &o[14]))
    return nullptr;
  // The shared borrow is taken before any argument is converted, so a store already borrowed
  // exclusively fails here with nothing converted.
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  std::optional<PyInstant> window_start;
  store::ReadWindow window;
  FilterKeywords keywords;
  // The calls short-circuit, so the first failing conversion returns with its error set and the
  // later ones never run; the reader filter keywords begin at o[4], after the four leading names.
  if (!extract_optional_arg("window_start", o[1], extract_instant, &window_start) ||
      !extract_optional_arg("window_length", o[2], extract_u64, &window.len) ||
      !FilterKeywords::extract_reader(&o[4], &keywords))
    return nullptr;
  // Kind and resolution are put on the keywords after extract_reader has filled the rest, so
  // build_list_filter converts all of them into the one filter.
  keywords.time_series_type = given_object(o[3]);
  keywords.resolution = given_object(o[0]);
  std::optional<store::ListFilter> filter = build_list_filter(keywords);
  if (!filter) return nullptr;
  // Without window_start the window keeps its default start and zone flag; with it, the flag
  // records whether the instant was given without a zone.
  if (window_start) {
    window.start = window_start->instant;
    window.zoneless = window_start->reference.kind() == TimeReference::Kind::Zoneless;
  }
  // The engine is fetched only after every argument has converted, so a bad argument is reported
  // before anything about the engine.
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // On an engine error the macro raises and returns; on success the built reader is moved into a
  // new Python reader object.
  VELLUMAR_PY_ASSIGN_OR_RAISE(reader::StaticReader built,
                              engine->build_static_reader_over(std::move(*filter), window));
  return new_static_reader(std::move(built));
}

// time_series_type and resolution, then the reader filter keywords.
PyObject* build_forecast_reader(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* const names[] = {"time_series_type", "resolution",
                                      VELLUMAR_READER_FILTER_KEYWORD_TABLE(VELLUMAR_KEYWORD_NAME_) nullptr};
  static_assert(std::size(names) == 2 + kReaderFilterKeywordCount + 1, "one unit of the format per name");
  PyObject* o[std::size(names) - 1] = {};
  // Here kind and resolution come before the '|' and are required, positional or by keyword, while
  // the eleven filter keywords are keyword-only: thirteen units for the thirteen pointers.
  if (!bind_arguments(args, kwargs, "OO|$OOOOOOOOOOO:build_forecast_reader", names, &o[0], &o[1], &o[2], &o[3],
                      &o[4], &o[5], &o[6], &o[7], &o[8], &o[9], &o[10], &o[11], &o[12]))
    return nullptr;
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  // The kind and the resolution are required: None is handed to their conversions, which
  // refuse it, rather than read as absent.
  FilterKeywords keywords;
  // The filter keywords start at o[2], right after the two required names.
  if (!FilterKeywords::extract_reader(&o[2], &keywords)) return nullptr;
  std::optional<TimeSeriesType> type = pyany_to_requested_type(o[0]);
  if (!type) return nullptr;
  std::optional<Period> resolution = pyany_to_period(o[1]);
  if (!resolution) return nullptr;
  std::optional<store::ListFilter> filter = build_list_filter(keywords);
  if (!filter) return nullptr;
  // Unlike build_static_reader, kind and resolution go straight onto the built filter, after
  // build_list_filter has run, rather than through the keywords.
  filter->time_series_type = *type;
  filter->resolution = *resolution;
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  VELLUMAR_PY_ASSIGN_OR_RAISE(reader::ForecastReader built, engine->build_forecast_reader(*filter));
  return new_forecast_reader(std::move(built));
}

// static_read and forecast_read: the store's shared borrow, the reader's class, thread and
// exclusive borrow, the instant and its form against the reader's timeline, the closed check,
// then the engine's fill.
template <typename Engine>
PyObject* read_at(PyObject* self, PyObject* args, PyObject* kwargs, const char* format, PyTypeObject* reader_class,
                  const char* class_name, const char* binding_name,
                  Status (store::Store::*fill)(Engine&, Instant) const) {
  // Both names are required; the caller's format supplies the method name that error messages
  // show.
  static const char* const names[] = {"reader", "when", nullptr};
  PyObject *reader_o = nullptr, *when_o = nullptr;
  if (!bind_arguments(args, kwargs, format, names, &reader_o, &when_o)) return nullptr;
  StoreAccess access(self, BorrowKind::Shared);
  if (!access.ok()) return nullptr;
  // The reader's class is checked before its borrow is taken; on a wrong type the note names the
  // `reader` argument as the one at fault.
  if (!extract_instance(reader_o, reader_class, class_name)) {
    add_argument_note("reader");
    return nullptr;
  }
  // The fill writes into the reader, so it is held exclusively while the store is only shared; a
  // second read on the same reader during the fill fails here.
  ReaderAccess<Engine> reader(reader_o, binding_name, BorrowKind::Exclusive);
  if (!reader.ok()) return nullptr;
  PyInstant when;
  if (!extract_arg("when", when_o, extract_instant, &when)) return nullptr;
  Engine* filling = reader.reader();
  if (filling == nullptr) return nullptr;
  // A range from `when` to `when`, carrying the instant's zone form, lets check_against test both
  // the instant and its zoned or zoneless form against the reader's timeline before any fill
  // starts.
  const TimeRange at{when.instant, when.instant, when.reference.kind() == TimeReference::Kind::Zoneless};
  VELLUMAR_PY_RAISE_IF_ERROR(at.check_against(filling->time_reference, "this reader's timeline"));
  store::Store* engine = access.engine();
  if (engine == nullptr) return nullptr;
  // The fill goes through the member pointer chosen by the wrapper; an engine error is raised, and
  // success returns None.
  VELLUMAR_PY_RAISE_IF_ERROR((engine->*fill)(*filling, when.instant));
  Py_RETURN_NONE;
}

// Instantiates read_at with the StaticReader class, its names and Store::static_read.
PyObject* static_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  return read_at(self, args, kwargs, "OO:static_read", static_reader_class(), "StaticReader", "PyStaticReader",
                 &store::Store::static_read);
}

// The same path as static_read, with the ForecastReader class, its names and Store::forecast_read.
PyObject* forecast_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  return read_at(self, args, kwargs, "OO:forecast_read", forecast_reader_class(), "ForecastReader", "PyForecastReader",
                 &store::Store::forecast_read);
}

}  // namespace

// The four reader members, which add_store_class joins into the Store method table; all four take
// keyword arguments.
std::vector<PyMethodDef> store_reader_methods() {
  return {
      VELLUMAR_PY_KW_METHOD(
          "build_static_reader", build_static_reader,
          "build_static_reader($self, resolution=None, *, window_start=None, window_length=None, "
          "time_series_type=None" VELLUMAR_READER_FILTER_SIGNATURE ")\n--\n\n"
          "A StaticReader over the matching static series, laid out as column groups on one timeline."),
      VELLUMAR_PY_KW_METHOD("static_read", static_read,
                            "static_read($self, reader, when)\n--\n\n"
                            "Fills every group of `reader` with its columns' values at `when`."),
      VELLUMAR_PY_KW_METHOD(
          "build_forecast_reader", build_forecast_reader,
          "build_forecast_reader($self, time_series_type, resolution, *" VELLUMAR_READER_FILTER_SIGNATURE
          ")\n--\n\n"
          "A ForecastReader over the matching forecasts of one kind, which share one window timeline."),
      VELLUMAR_PY_KW_METHOD("forecast_read", forecast_read,
                            "forecast_read($self, reader, when)\n--\n\n"
                            "Fills every entry of `reader` with its window issued at `when`."),
  };
}

}  // namespace vellumar::py
