// CEmfRecordReader: the records that lead an EMF print stream (a DEVMODE, records the client
// skips) up to the first data record, whose bytes, from its id on, go to the renderer as they
// stand. Records may be split across packets anywhere.
#pragma once

#include <cstddef>
#include <vector>

#include "jobs/protocol/ByteAccumulator.h"
#include "platform/text/WinTypes.h"

class CEmfRecordReader {
 public:
  enum Stage {
    kRecordHeader = 0,  // id byte and 32-bit length
    kDevMode = 1,       // body of a DEVMODE record
    kData = 2,          // renderer data
    kSkip = 3,          // body of a record the client does not use
    kDone = 4,          // the end of the data has been written
  };
  enum Result {
    kConsumed,       // every byte went into records
    kDataStarts,     // renderer data start after `used` bytes
    kDevModeIgnored, // a DEVMODE record ended that does not hold its own DEVMODE
    kIdRefused,      // a record id of 128 or more
    kLengthRefused,  // a record length out of bounds (GetRecordLength)
  };

  CEmfRecordReader();

  // A new stream: a record header comes next. The last DEVMODE is kept.
  void Start();
  // Reads records from `data` until the renderer data start, the bytes run out or something is
  // to be reported; `used` says how many bytes were read. In stage kData and kDone nothing is
  // read.
  Result Read(const BYTE* data, std::size_t length, std::size_t& used);
  Stage GetStage() const { return m_stage; }
  void SetDone() { m_stage = kDone; }
  DWORD GetRecordLength() const { return m_recordLength; }

  // The last DEVMODE record that holds its own DEVMODE (dmSize + dmDriverExtra bytes); null
  // while none does, also while a new one is being read.
  const BYTE* GetDevMode() const { return m_devModeValid ? m_devMode.data() : nullptr; }
  // The flags of the client's trailer at the end of the DEVMODE's driver-extra area; 0 without.
  DWORD GetTrailerFlags() const;
  // Whether the DEVMODE carries that trailer.
  bool HasTrailer() const;

 private:
  Stage m_stage = kRecordHeader;
  CByteAccumulator m_recordHeader;
  BYTE m_recordId = 0;
  DWORD m_recordLength = 0;
  DWORD m_recordCount = 0;
  std::vector<BYTE> m_devMode;
  BOOL m_devModeValid = FALSE;
};
