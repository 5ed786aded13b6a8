// The mapping of the library's failures: an allocation the library could not make is running out
// of memory, a failed write of the file the I/O error, any other failure an IntegrityError.
#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "storage/hdf5/h5.h"

namespace vellumar::storage::hdf5 {
namespace {

// Puts the failure `major` / `minor` on this thread's error stack as the library reports one:
// the innermost cause first, then the API call that failed.
void fail_with(hid_t major, hid_t minor, const char* text) {
  H5Lock lock;
  H5Eclear2(H5E_DEFAULT);
  H5Epush2(H5E_DEFAULT, __FILE__, "H5D__inner", __LINE__, H5E_ERR_CLS, major, minor, "%s", text);
  H5Epush2(H5E_DEFAULT, __FILE__, "H5Dread", __LINE__, H5E_ERR_CLS, H5E_DATASET, H5E_READERROR, "can't read data");
}

TEST(H5Errors, AllocationFailuresAreRunningOutOfMemoryAndOthersDamage) {
  struct Case {
    hid_t major, minor;
    const char* text;
    bool memory;
  };
  H5Lock lock;  // the library is initialised before its error classes are read
  const Case cases[] = {
      {H5E_RESOURCE, H5E_NOSPACE, "memory allocation failed", true},
      {H5E_DATASET, H5E_CANTALLOC, "unable to allocate dcpl layout buffer", true},
      {H5E_RESOURCE, H5E_CANTFREE, "unable to free", true},
      // A property list lives in memory only: one that lacks its property could not allocate it.
      {H5E_PLIST, H5E_NOTFOUND, "can't find property in skip list", true},
      {H5E_BTREE, H5E_CANTLOAD, "incorrect B-tree node type", false},
      {H5E_IO, H5E_READERROR, "file read failed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    fail_with(c.major, c.minor, c.text);
    EXPECT_EQ(h5_out_of_memory(), c.memory);
    const uint64_t before = h5_memory_failures();
    TimeSeriesError e = map_h5();
    EXPECT_EQ(is_out_of_memory(e), c.memory) << e.debug();
    EXPECT_EQ(e.is(ErrorKind::IntegrityError), !c.memory) << e.debug();
    EXPECT_EQ(e.text().rfind("hdf5: H5Dread(): can't read data: " + std::string(c.text), 0), 0u) << e.text();
    EXPECT_EQ(h5_memory_failures(), before + (c.memory ? 1 : 0));

    fail_with(c.major, c.minor, c.text);
    TimeSeriesError own = h5_failure_or(TimeSeriesError::integrity("missing dataset x"));
    EXPECT_EQ(is_out_of_memory(own), c.memory) << own.debug();
    if (!c.memory) {
      EXPECT_EQ(own.text(), "missing dataset x");
    }
  }
}

// With allocations failing one after another the library tells of the consequence, not of the
// allocation: what the driver noted, or errno, decides; a check of the file that refused what it
// holds is damage whatever else failed; and what one call met is forgotten by the next.
TEST(H5Errors, WhatTheCallMetDecidesTheKind) {
  enum Met { kNothing, kMemory, kCLibraryMemory, kFullDisk, kDamage, kFullDiskAndMemory, kDamageAndMemory };
  struct Case {
    const char* name;
    Met met;
    bool memory;
    int io_error;  // the Io error's errno when not 0
  };
  const Case cases[] = {
      {"nothing noted", kNothing, false, 0},
      {"the driver's allocation", kMemory, true, 0},
      {"the C library's allocation", kCLibraryMemory, true, 0},
      {"a full disk", kFullDisk, false, EFBIG},
      {"a refused block", kDamage, false, 0},
      {"a full disk and an allocation", kFullDiskAndMemory, false, EFBIG},
      {"a refused block and an allocation", kDamageAndMemory, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      H5Lock lock;
      fail_with(H5E_OHDR, H5E_CANTLOAD, "unable to load object header");
      if (c.met == kMemory || c.met == kFullDiskAndMemory || c.met == kDamageAndMemory) note_memory_failure();
      if (c.met == kFullDisk || c.met == kFullDiskAndMemory) note_io_failure(EFBIG);
      if (c.met == kDamage || c.met == kDamageAndMemory) note_file_damage();
      if (c.met == kCLibraryMemory) errno = ENOMEM;
      EXPECT_EQ(h5_out_of_memory(), c.memory);
      EXPECT_EQ(h5_failed_outside_the_file(), c.memory || c.io_error != 0);
      const TimeSeriesError e = map_h5();
      EXPECT_EQ(is_out_of_memory(e), c.memory) << e.debug();
      EXPECT_EQ(e.is(ErrorKind::Io) && !c.memory, c.io_error != 0) << e.debug();
      if (c.io_error != 0) {
        EXPECT_EQ(e.code(), c.io_error);
      }
      EXPECT_EQ(e.is(ErrorKind::IntegrityError), !c.memory && c.io_error == 0) << e.debug();
      // The next failure of the same call met nothing of it.
      fail_with(H5E_OHDR, H5E_CANTLOAD, "unable to load object header");
      EXPECT_TRUE(map_h5().is(ErrorKind::IntegrityError));
    }
    {
      // What a call met whose failure was never reported goes with its error stack.
      H5Lock lock;
      note_memory_failure();
      note_io_failure(ENOSPC);
      H5Eclear2(H5E_DEFAULT);
    }
    fail_with(H5E_OHDR, H5E_CANTLOAD, "unable to load object header");
    EXPECT_TRUE(map_h5().is(ErrorKind::IntegrityError));
  }
}

// A library short of memory records nothing on its error stack: what the call met is reported
// after the call's guard all the same, and forgotten by the next call.
TEST(H5Errors, WhatACallMetOutlivesItsGuardUntilTheNextCall) {
  {
    H5Lock lock;
    H5Eclear2(H5E_DEFAULT);
    note_memory_failure();
  }
  EXPECT_TRUE(h5_out_of_memory());
  EXPECT_TRUE(is_out_of_memory(map_h5("the call failed")));
  {
    H5Lock lock;
    H5Eclear2(H5E_DEFAULT);
    note_io_failure(ENOSPC);
  }
  { H5Lock next_call; }
  EXPECT_FALSE(h5_failed_outside_the_file());
  EXPECT_TRUE(map_h5("the call failed").is(ErrorKind::IntegrityError));
}

// One entry of an error stack: the function that pushed it, its classes and its text.
struct Entry {
  const char* func;
  hid_t major, minor;
  const char* text;
};

// Stacks as the library reports them: only a failed allocation of memory is running out of
// memory; file space, decode overruns, allocations that only damage asks for and checksum
// failures are damage, whatever entry between them says it could not allocate.
TEST(H5Errors, OnlyAFailedAllocationOfMemoryIsRunningOutOfMemory) {
  H5Lock lock;
  struct Case {
    const char* what;
    std::vector<Entry> stack;  // innermost first
    bool memory;
  };
  const Entry open_failed{"H5Dopen2", H5E_DATASET, H5E_CANTOPENOBJ, "unable to open dataset"};
  const Entry create_failed{"H5Dcreate2", H5E_DATASET, H5E_CANTINIT, "unable to create dataset"};
  const Case cases[] = {
      {"free list",
       {{"H5FL__malloc", H5E_RESOURCE, H5E_NOSPACE, "memory allocation failed for chunk"},
        {"H5O__chunk_deserialize", H5E_OHDR, H5E_CANTLOAD, "unable to deserialize object header chunk"},
        open_failed},
       true},
      {"memory layer through a caller",
       {{"H5D__chunk_mem_alloc", H5E_DATASET, H5E_CANTALLOC, "unable to allocate chunk buffer"},
        {"H5D__chunk_lookup", H5E_DATASET, H5E_CANTGET, "can't query chunk address"},
        {"H5Dread", H5E_DATASET, H5E_READERROR, "can't read data"}},
       true},
      {"the array file driver",
       {{"journal driver", H5E_VFL, H5E_CANTALLOC, "not enough memory in the array file driver"},
        {"H5FD_write", H5E_VFL, H5E_WRITEERROR, "driver write request failed"},
        {"H5Dwrite", H5E_DATASET, H5E_WRITEERROR, "can't write data"}},
       true},
      {"zlib could not start inflating",
       {{"H5Z_filter_deflate", H5E_PLINE, H5E_CANTINIT, "inflateInit() failed"},
        {"H5Z_pipeline", H5E_PLINE, H5E_READERROR, "filter returned failure during read"},
        {"H5Dread", H5E_DATASET, H5E_READERROR, "can't read data"}},
       true},
      {"zlib could not deflate for memory",
       {{"H5Z_filter_deflate", H5E_PLINE, H5E_CANTINIT, "deflate memory error"},
        {"H5Dwrite", H5E_DATASET, H5E_WRITEERROR, "can't write data"}},
       true},
      {"the file's list of heap collections with free space",
       {{"H5F_cwfs_add", H5E_FILE, H5E_CANTALLOC, "can't allocate CWFS for file"},
        {"H5HG__create", H5E_HEAP, H5E_CANTINIT, "unable to add global heap collection to file's CWFS"},
        {"H5HG_insert", H5E_HEAP, H5E_CANTINIT, "unable to allocate a global heap collection"},
        {"H5Awrite", H5E_ATTR, H5E_WRITEERROR, "unable to write attribute"}},
       true},
      {"a driver's class",
       {{"H5FD_register", H5E_RESOURCE, H5E_NOSPACE, "memory allocation failed for file driver class struct"},
        {"H5FDregister", H5E_ATOM, H5E_CANTREGISTER, "unable to register file driver ID"}},
       true},
      {"the member names of a listing",
       {{"group_members", H5E_RESOURCE, H5E_NOSPACE, "not enough memory for the member names"},
        {"H5G__link_iterate_table", H5E_SYM, H5E_CANTNEXT, "iteration operator failed"},
        {"H5G_iterate", H5E_SYM, H5E_BADITER, "error iterating over links"},
        {"H5Literate", H5E_LINK, H5E_BADITER, "link iteration failed"}},
       true},
      {"a property list's skip list left half changed",
       {{"H5SL_insert_common", H5E_SLIST, H5E_CANTINSERT, "can't insert duplicate key"},
        {"H5SL_insert", H5E_SLIST, H5E_CANTINSERT, "can't create new skip list node"},
        {"H5P_close", H5E_PLIST, H5E_CANTINSERT, "can't insert property into seen skip list"},
        {"H5D_get_create_plist", H5E_DATASET, H5E_CANTDEC, "unable to close temporary object"},
        {"H5Dget_create_plist", H5E_DATASET, H5E_CANTGET, "unable to get dataset creation properties"}},
       true},
      {"a skip list of the file's free space",
       {{"H5SL_insert_common", H5E_SLIST, H5E_CANTINSERT, "can't insert duplicate key"},
        {"H5FS__sect_link_size", H5E_FSPACE, H5E_CANTINSERT, "can't insert free space node into skip list"},
        create_failed},
       false},
      {"an iteration whose operator gave no cause",
       {{"H5G__link_iterate_table", H5E_SYM, H5E_CANTNEXT, "iteration operator failed"},
        {"H5Literate", H5E_LINK, H5E_BADITER, "link iteration failed"}},
       false},
      {"file space of the file layer",
       {{"H5F__alloc", H5E_RESOURCE, H5E_CANTALLOC, "file allocation request failed"},
        {"H5MF_alloc", H5E_RESOURCE, H5E_CANTALLOC, "allocation failed from aggr/vfd"},
        create_failed},
       false},
      {"a damaged deflate stream",
       {{"H5Z_filter_deflate", H5E_PLINE, H5E_CANTINIT, "inflate() failed"},
        {"H5Dread", H5E_DATASET, H5E_READERROR, "can't read data"}},
       false},
      {"file space",
       {{"H5FD__extend", H5E_VFL, H5E_NOSPACE, "file allocation request failed"},
        {"H5MF_alloc", H5E_RESOURCE, H5E_CANTALLOC, "allocation failed from aggr/vfd"},
        create_failed},
       false},
      {"free-space manager",
       {{"H5FS__cache_sinfo_deserialize", H5E_FSPACE, H5E_BADVALUE,
         "incorrect header address for free space sections"},
        {"H5MF__alloc", H5E_RESOURCE, H5E_CANTALLOC, "file allocation failed"},
        create_failed},
       false},
      {"address overflow",
       {{"journal_read", H5E_ARGS, H5E_OVERFLOW, "addr overflow, addr = 1, size = 2, eoa = 3"},
        {"H5F__accum_read", H5E_IO, H5E_READERROR, "driver read request failed"},
        {"H5F_block_read", H5E_RESOURCE, H5E_CANTALLOC, "read through page buffer failed"},
        open_failed},
       false},
      {"decode overrun coded as no space",
       {{"H5O__attr_decode", H5E_RESOURCE, H5E_NOSPACE,
         "ran off the end of the buffer: current p = 0x1, p_size = 8, p_end = 0x2"},
        {"H5O_msg_read", H5E_OHDR, H5E_CANTLOAD, "unable to decode message"},
        open_failed},
       false},
      {"checksum failure over a can't-allocate",
       {{"H5C__load_entry", H5E_CACHE, H5E_READERROR, "incorrect metadata checksum after all read attempts"},
        {"H5FS__sinfo_lock", H5E_RESOURCE, H5E_CANTALLOC, "unable to protect free space section info"},
        {"H5MF_alloc", H5E_RESOURCE, H5E_CANTALLOC, "allocation failed from aggr/vfd"},
        create_failed},
       false},
      {"checksum failure under a can't-allocate",
       {{"H5FL__malloc", H5E_RESOURCE, H5E_NOSPACE, "memory allocation failed for chunk"},
        {"H5C__load_entry", H5E_CACHE, H5E_READERROR, "incorrect metadata checksum after all read attempts"},
        create_failed},
       false},
      {"an allocation whose cause tells of an overflow",
       {{"H5O__cont_decode", H5E_OHDR, H5E_CANTALLOC, "address overflow of continuation message"},
        open_failed},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    H5Eclear2(H5E_DEFAULT);
    for (const Entry& e : c.stack) {
      H5Epush2(H5E_DEFAULT, __FILE__, e.func, __LINE__, H5E_ERR_CLS, e.major, e.minor, "%s", e.text);
    }
    EXPECT_EQ(h5_out_of_memory(), c.memory);
    TimeSeriesError e = map_h5();
    EXPECT_EQ(is_out_of_memory(e), c.memory) << e.debug();
    EXPECT_EQ(e.is(ErrorKind::IntegrityError), !c.memory) << e.debug();
  }
}

// Short of memory, the library cannot push every record: the entry of the allocation that failed
// may be missing, and the innermost one left is one of the file-space layers that could not give
// what was asked. What failed beneath it decides: errno, as the C library's allocator left it, or
// the driver's note. Only an entry that tells of an address the file cannot hold stays the file's,
// whatever errno says.
TEST(H5Errors, AFileSpaceEntryLeavesTheCauseToWhatFailedBeneathIt) {
  H5Lock lock;
  const Entry create_failed{"H5Dcreate2", H5E_DATASET, H5E_CANTINIT, "unable to create dataset"};
  const std::vector<Entry> passed_on = {
      {"H5MF_try_shrink", H5E_RESOURCE, H5E_CANTINIT, "can't initialize free space section"},
      {"H5MF_xfree", H5E_RESOURCE, H5E_CANTMERGE, "can't check for absorbing block"},
      {"H5HG__create", H5E_BTREE, H5E_CANTFREE, "unable to free global heap"},
      {"H5HG_insert", H5E_HEAP, H5E_CANTINIT, "unable to allocate a global heap collection"},
      {"H5Awrite", H5E_ATTR, H5E_WRITEERROR, "unable to write attribute"}};
  // The three a compaction met when a run of allocations failed under it.
  const std::vector<Entry> aggregator = {
      {"H5MF_alloc", H5E_RESOURCE, H5E_CANTALLOC, "allocation failed from aggr/vfd"}, create_failed};
  const std::vector<Entry> metadata = {
      {"H5MF__aggr_alloc", H5E_RESOURCE, H5E_CANTALLOC, "can't allocate metadata"},
      {"H5MF_alloc", H5E_RESOURCE, H5E_CANTALLOC, "allocation failed from aggr/vfd"}, create_failed};
  const std::vector<Entry> section_classes = {
      {"H5FS__new", H5E_RESOURCE, H5E_NOSPACE, "memory allocation failed for free space section class array"},
      {"H5FS_create", H5E_FSPACE, H5E_CANTINIT, "unable to create free space manager"},
      {"H5MF__create_fstype", H5E_RESOURCE, H5E_CANTINIT, "can't initialize free space info"},
      create_failed};
  // The address space cannot hold the request: the driver layer's own check, or a text of one.
  const std::vector<Entry> address_space = {
      {"H5FD__extend", H5E_VFL, H5E_NOSPACE, "file allocation request failed"},
      {"H5MF_alloc", H5E_RESOURCE, H5E_CANTALLOC, "allocation failed from aggr/vfd"}, create_failed};
  const std::vector<Entry> overflow = {
      {"H5MF__aggr_alloc", H5E_RESOURCE, H5E_CANTALLOC, "address overflow of the aggregator"}, create_failed};
  enum Beneath { kNothing, kCLibrary, kDriver };
  struct Case {
    const char* what;
    const std::vector<Entry>* stack;  // innermost first
    Beneath beneath;
    bool memory;
  };
  const Case cases[] = {
      {"passed on, the allocator out of memory", &passed_on, kCLibrary, true},
      {"passed on, nothing else known", &passed_on, kNothing, false},
      {"aggregator, the allocator out of memory", &aggregator, kCLibrary, true},
      {"aggregator, the driver out of memory", &aggregator, kDriver, true},
      {"aggregator, nothing else known", &aggregator, kNothing, false},
      {"metadata, the allocator out of memory", &metadata, kCLibrary, true},
      {"section classes, the allocator out of memory", &section_classes, kCLibrary, true},
      {"section classes, nothing else known", &section_classes, kNothing, false},
      {"address space, the allocator out of memory", &address_space, kCLibrary, false},
      {"overflow, the allocator out of memory", &overflow, kCLibrary, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto fail = [&] {
      H5Eclear2(H5E_DEFAULT);
      for (const Entry& e : *c.stack) {
        H5Epush2(H5E_DEFAULT, __FILE__, e.func, __LINE__, H5E_ERR_CLS, e.major, e.minor, "%s", e.text);
      }
      if (c.beneath == kDriver) note_memory_failure();
      errno = c.beneath == kCLibrary ? ENOMEM : 0;
    };
    fail();
    EXPECT_EQ(h5_out_of_memory(), c.memory);
    fail();
    TimeSeriesError e = map_h5();
    EXPECT_EQ(is_out_of_memory(e), c.memory) << e.debug();
    EXPECT_EQ(e.is(ErrorKind::IntegrityError), !c.memory) << e.debug();
  }
  errno = 0;
}

}  // namespace
}  // namespace vellumar::storage::hdf5
