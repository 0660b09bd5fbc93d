// The ICA client and its WD as a host of one virtual driver: loads the plug-in, hands it the WD's
// procedures (channel numbers by name, the write hook with output procedures that collect what
// goes to the server), and calls its procedures. Faults of the WD can be injected.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/system/Library.h"
#include "standins/ica/VirtualDriver.h"

namespace icastandin {

class VirtualDriverHost {
 public:
  VirtualDriverHost();
  ~VirtualDriverHost();
  VirtualDriverHost(const VirtualDriverHost&) = delete;
  VirtualDriverHost& operator=(const VirtualDriverHost&) = delete;

  // Loads the plug-in at the absolute `path` and calls its Load; false with the reason.
  bool Load(const std::string& path, std::string& error);
  // Drives a driver linked into this program instead: `table` holds its procedures.
  void Attach(const VdProcedureTable& table);
  // Unloads the plug-in, whether it was closed or not.
  void Unload();

  // The number the WD gives a channel name (else the next free one from 1 on).
  void SetChannelNumber(const std::string& name, std::uint16_t number) { m_numbers[name] = number; }
  // The largest write the WD takes, its header included.
  void SetMaximumWriteSize(std::uint16_t size) { m_maximumWriteSize = size; }

  int Open();
  int Close();
  int Poll();
  // DriverInfo with a buffer of `room` bytes; `record` gets the bytes, `byteCount` what came back.
  int Info(std::uint16_t room, std::vector<std::uint8_t>& record, std::uint16_t& byteCount);
  int Query(int informationClass, void* buffer, std::uint32_t length, std::uint32_t& returned);
  int Set(int informationClass, void* buffer, std::uint32_t length);

  // Hands `bytes` to the plug-in as one message on the channel; false when the plug-in did not
  // hook that channel.
  bool Arrive(const std::string& channel, const std::string& bytes);
  // What the plug-in wrote to the server on the channel since the last call.
  std::string TakeOutput(const std::string& channel);
  // The channels the plug-in opened, in order.
  const std::vector<std::string>& OpenedChannels() const { return m_opened; }
  const VdDriver& Driver() const { return m_driver; }
  bool HookedChannel(const std::string& channel) const;

  // Injected faults: the next `count` calls of the procedure answer `result` (OutBufReserve's
  // result stands for a full output buffer).
  enum class Procedure { Reserve, Header, Append, Write, OpenChannel, WriteHook };
  void InjectFault(Procedure procedure, int result, int count = 1);
  // Writes whose framing did not add up (a header's size against the bytes appended).
  int FramingErrors() const { return m_framingErrors; }

 private:
  struct Hook {
    std::uint16_t number = 0;
    VdDriver* driver = nullptr;
    VdDataArrivalProc arrival = nullptr;
  };
  struct Fault {
    int result = 0;
    int count = 0;
  };

  bool TakeFault(Procedure procedure, int& result);
  static int WdQuery(void* wd, WdInformation* information);
  static int WdSet(void* wd, WdInformation* information);
  static int OutBufReserve(void* wd, std::uint16_t size);
  static int OutBufAppend(void* wd, const std::uint8_t* data, std::uint16_t size);
  static int OutBufWrite(void* wd);
  static int AppendVdHeader(void* wd, std::uint16_t channel, std::uint16_t size);

  platform::Library m_library;
  VdProcedureTable m_table{};
  VdDriver m_driver{};
  VdOpen m_open{};
  WdLink m_link{};
  std::uint16_t m_maximumWriteSize = 2048;
  std::map<std::string, std::uint16_t> m_numbers;
  std::vector<std::string> m_opened;
  std::map<std::string, Hook> m_hooks;
  std::map<std::uint16_t, std::string> m_output;
  std::map<Procedure, Fault> m_faults;
  std::uint16_t m_frameChannel = 0;
  std::uint32_t m_frameExpected = 0;
  std::string m_frame;
  int m_framingErrors = 0;
};

}  // namespace icastandin
