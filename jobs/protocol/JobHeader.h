// The job header of command 13 (JOBINFO, version 1 or 2): its flags and the job's names. The
// parser reads one complete header and reports what it could not take instead of logging it.
// The names come out as the print system takes them (platform::CleanJobName).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/text/WinTypes.h"

// The document name of a job whose header names none.
constexpr const char* kDefaultJobDocument = "Quorvane Job";

// A name the parser left out, and why.
struct CJobHeaderNote {
  enum Kind {
    kAnsiUserUnreadable,      // the 8-bit user name does not end inside the header
    kAnsiDocumentUnreadable,  // the same for the 8-bit document name
    kUtf8Beyond,              // a UTF-8 name's offset lies beyond the header
    kUtf8Exceeds,             // a UTF-8 name does not end inside the header
    kUtf8Empty,               // a UTF-8 name is empty
    kUtf8Invalid,             // a UTF-8 name is no valid UTF-8
  };
  Kind kind;
  BOOL user;  // the user name (TRUE) or the document name
  WORD offset;
  // The name as it came, cleaned for the log (kUtf8Invalid).
  std::string text = {};
};

struct CJobHeader {
  // FALSE: a version 2 header too short for its fixed fields; nothing else is read.
  BOOL valid = FALSE;
  WORD size = 0;
  WORD flags = 0;
  BOOL hasUser = FALSE;
  // UTF-8; the document is kDefaultJobDocument when the header names none or nothing is left of
  // its name, the user platform::kAnonymousJobUser when nothing is left of the name it names.
  std::string user;
  std::string document;
  // In the order the names were read.
  std::vector<CJobHeaderNote> notes;
};

// `size` is the header's own size field (the first two bytes) and the count of bytes at `data`;
// it is at least JOBINFO_V1_MIN_SIZE.
CJobHeader ParseJobHeader(const BYTE* data, std::size_t size);
