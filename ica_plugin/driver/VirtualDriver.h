// CVirtualDriver: the plug-in's state behind its entry points: two channel slots ("REROZAR" for
// the print protocol, "DURODOZ" for the session questions), the client stream of each, the
// framing of slot 0, the poll loop and the job statistics. Every call comes on the ICA client's
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "ica_plugin/driver/Stopwatch.h"
#include "ica_plugin/streams/ClientStream.h"
#include "ica_plugin/system/Types.h"
#include "standins/ica/VirtualDriver.h"

namespace Quorvane::VirtualChannel {

class CVirtualDriver {
 public:
  enum StreamKind { kStreamDll = 0, kStreamExe = 1, kStreamVc = 2, kStreamVd = 3 };

  explicit CVirtualDriver(std::string pluginDirectory);
  ~CVirtualDriver();

  int Open(VdDriver* driver, VdOpen* open, std::uint16_t* size);
  int Close();
  int Info(VdDriver* driver, VdInfoBuffer* info, std::uint16_t* size);
  int Poll(VdDriver* driver, VdPoll* poll, std::uint16_t* size);
  void DataArrival(VdDriver* driver, std::uint16_t channel, const std::uint8_t* data, std::uint16_t length);
  void Cleanup();

 private:
  struct Slot {
    const char* name;
    std::unique_ptr<CClientStream> stream;
    ConnectionHandle handle = 0;
    void* wdData = nullptr;
    OutBufReserveProc outBufReserve = nullptr;
    OutBufAppendProc outBufAppend = nullptr;
    OutBufWriteProc outBufWrite = nullptr;
    AppendVdHeaderProc appendVdHeader = nullptr;
    std::uint16_t channelNumber = 0;
    std::uint16_t maxDataSize = 0;
    bool opened = false;
    System::Types::CBuffer<std::uint8_t> sendBuffer;     // max data size: what a Read may give
    System::Types::CBuffer<std::uint8_t> receiveBuffer;  // the last arrival from the server
    DWORD pending = 0;  // bytes in the send buffer the WD has not taken yet
  };

  void InitLogging();
  bool CreateClientStreams();
  bool IsSessionInSessionActive();
  std::unique_ptr<CClientStream> MakeStream(int kind);
  int OpenVirtualChannels(VdDriver* driver, VdOpen* open, std::uint16_t* size);
  void InterpretReceivedData(int index);
  int SendToServer(Slot& slot, DWORD n);
  void ReportStatistics();

  std::string m_pluginDirectory;  // searched first for the libraries and programs it uses
  Slot m_slots[2];
  bool m_firstPoll = true;
  bool m_statistics = false;
  CCounter m_counter;
  CStopwatch m_jobWatch, m_clientWatch, m_channelWatch;
  double m_jobDuration = 0, m_clientTime = 0, m_channelTime = 0;
};

// The process's driver, made on first use.
CVirtualDriver& TheVirtualDriver();

}  // namespace Quorvane::VirtualChannel
