/* The log of the power-loss test's recorder: one record per file call that changed the recorded
 * folder, in the order the calls returned. Each record is this header, then `name_len` bytes of
 * the name (a file name in the folder, or a note's text), `name2_len` bytes of a second name
 * (the target of a rename or link), then `length` bytes of written data. Shared by the recorder
 * (C) and the rebuild of crash states (C++). */
#ifndef VELLUMAR_TESTS_POWERLOSS_RECORDING_H
#define VELLUMAR_TESTS_POWERLOSS_RECORDING_H

#include <stdint.h>

enum powerloss_op {
  POWERLOSS_CREATE = 1,    /* name, ino: a new file */
  POWERLOSS_WRITE = 2,     /* name, ino, offset, length bytes of data */
  POWERLOSS_TRUNCATE = 3,  /* name, ino, offset = the new size */
  POWERLOSS_SYNC = 4,      /* name, ino: the file's data and size are on disk */
  POWERLOSS_DIR_SYNC = 5,  /* the folder's entries are on disk */
  POWERLOSS_RENAME = 6,    /* name to name2, replacing it */
  POWERLOSS_UNLINK = 7,    /* name */
  POWERLOSS_LINK = 8,      /* name gets the second name name2 */
  POWERLOSS_NOTE = 9,      /* name: a line the workload reports */
  POWERLOSS_UNMODELED = 10 /* a name change across the folder's edge */
};

struct powerloss_record {
  uint32_t op;
  uint32_t name_len;
  uint32_t name2_len;
  uint32_t reserved;
  uint64_t ino;
  int64_t offset;
  uint64_t length;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Appends a note to the log (nothing when the recorder is off). */
void vellumar_powerloss_note(const char* text);
#ifdef __cplusplus
}
#endif

#endif
