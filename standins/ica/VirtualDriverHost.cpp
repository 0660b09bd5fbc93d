/*
 * Stands in for the ICA client's WD around one virtual driver, which is either loaded from a
 * shared library or attached from a procedure table. The host calls the driver through the table
 * that Load filled. The driver calls back through the WdLink, whose wd pointer is this object, so
 * the static WdQuery and WdSet recover it from that pointer; the write hook likewise hands this
 * object to the output procedures as wdData. Channel names map to numbers in m_numbers and hooked
 * channels to their receivers in m_hooks. Each write's bytes gather in m_frame until OutBufWrite
 * moves them into m_output by channel number.
 */
#include "standins/ica/VirtualDriverHost.h"

#include <cstring>

namespace icastandin {

// Only the query and set slots of the link are filled, the rest stay null, and the driver record
// points at the link so the plug-in can reach the WD through it.
VirtualDriverHost::VirtualDriverHost() {
  m_link.wd = this;
  m_link.procedures[WD_PROCEDURE_QUERY_INFORMATION] = WdQuery;
  m_link.procedures[WD_PROCEDURE_SET_INFORMATION] = WdSet;
  m_driver.wdLink = &m_link;
}

VirtualDriverHost::~VirtualDriverHost() { Unload(); }

// A previous plug-in is unloaded first, and failures up to the plug-in's Load close the library
// again and set error. Once Load has filled the table, the table's load procedure is called with a
// null record and size, and its answer decides the result.
bool VirtualDriverHost::Load(const std::string& path, std::string& error) {
  Unload();
  if (!m_library.Open(path)) {
    error = m_library.ErrorText();
    return false;
  }
  const auto load = m_library.Function<VdLoadProc>("Load");
  if (load == nullptr) {
    error = "no Load in " + path;
    m_library.Close();
    return false;
  }
  // The table is cleared and offered with room for eight procedures, the count the glue's Load
  // requires.
  m_table = VdProcedureTable{};
  m_table.procedureCount = VD_PROCEDURE_COUNT;
  const int result = load(&m_table);
  if (result != VD_STATUS_SUCCESS) {
    error = "Load answered " + std::to_string(result);
    m_library.Close();
    return false;
  }
  return m_table.procedures[VD_PROCEDURE_LOAD](&m_driver, nullptr, nullptr) == VD_STATUS_SUCCESS;
}

// The previous driver is unloaded before the table is copied in; the copied table's own procedures
// serve every later call.
void VirtualDriverHost::Attach(const VdProcedureTable& table) {
  Unload();
  m_table = table;
}

// A table without an unload procedure counts as nothing loaded, so a second Unload, or the
// destructor after one, does nothing. Hooks are dropped with the table, because their receivers
// belong to the unloaded driver.
void VirtualDriverHost::Unload() {
  if (m_table.procedures[VD_PROCEDURE_UNLOAD] == nullptr) return;
  m_table.procedures[VD_PROCEDURE_UNLOAD](&m_driver, nullptr, nullptr);
  m_table = VdProcedureTable{};
  m_hooks.clear();
  m_library.Close();
}

// Each open starts from a fresh record with an empty channel mask and forgets the channels opened
// and hooked before, so OpenedChannels and HookedChannel describe this open only; numbers in
// m_numbers are kept.
int VirtualDriverHost::Open() {
  m_open = VdOpen{&m_link, 0};
  m_opened.clear();
  m_hooks.clear();
  std::uint16_t size = 0;
  return m_table.procedures[VD_PROCEDURE_OPEN](&m_driver, &m_open, &size);
}

int VirtualDriverHost::Close() {
  std::uint16_t size = 0;
  const int result = m_table.procedures[VD_PROCEDURE_CLOSE](&m_driver, nullptr, &size);
  m_hooks.clear();
  return result;
}

int VirtualDriverHost::Poll() {
  VdPoll poll{};
  std::uint16_t size = 0;
  return m_table.procedures[VD_PROCEDURE_POLL](&m_driver, &poll, &size);
}

// The buffer is prefilled with 0xEE so that bytes the driver did not write can be told apart;
// byteCount is whatever count the driver left in the info record.
int VirtualDriverHost::Info(std::uint16_t room, std::vector<std::uint8_t>& record, std::uint16_t& byteCount) {
  record.assign(room, 0xEE);
  VdInfoBuffer info{record.data(), room};
  std::uint16_t size = 0;
  const int result = m_table.procedures[VD_PROCEDURE_INFO](&m_driver, &info, &size);
  byteCount = info.byteCount;
  return result;
}

int VirtualDriverHost::Query(int informationClass, void* buffer, std::uint32_t length, std::uint32_t& returned) {
  VdQueryInformation query{informationClass, buffer, length, 0};
  std::uint16_t size = 0;
  const int result = m_table.procedures[VD_PROCEDURE_QUERY_INFORMATION](&m_driver, &query, &size);
  returned = query.returnedLength;
  return result;
}

int VirtualDriverHost::Set(int informationClass, void* buffer, std::uint32_t length) {
  VdSetInformation set{informationClass, buffer, length};
  std::uint16_t size = 0;
  return m_table.procedures[VD_PROCEDURE_SET_INFORMATION](&m_driver, &set, &size);
}

// The message goes to the receiver, driver record and number that the plug-in gave in its write
// hook for this channel.
bool VirtualDriverHost::Arrive(const std::string& channel, const std::string& bytes) {
  const auto hook = m_hooks.find(channel);
  if (hook == m_hooks.end() || hook->second.arrival == nullptr) return false;
  hook->second.arrival(hook->second.driver, hook->second.number, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                       static_cast<std::uint16_t>(bytes.size()));
  return true;
}

bool VirtualDriverHost::HookedChannel(const std::string& channel) const { return m_hooks.count(channel) != 0; }

// Output is kept by channel number, so a name that has no number yields nothing; the swap empties
// that channel's buffer, so each byte is returned once.
std::string VirtualDriverHost::TakeOutput(const std::string& channel) {
  const auto number = m_numbers.find(channel);
  if (number == m_numbers.end()) return {};
  std::string out;
  out.swap(m_output[number->second]);
  return out;
}

void VirtualDriverHost::InjectFault(Procedure procedure, int result, int count) {
  m_faults[procedure] = Fault{result, count};
}

// A procedure with no fault, or with a used-up one, answers false. For example,
// InjectFault(Reserve, 30, 2) makes the next two reserves answer 30, and the third proceeds.
bool VirtualDriverHost::TakeFault(Procedure procedure, int& result) {
  Fault& fault = m_faults[procedure];
  if (fault.count <= 0) return false;
  --fault.count;
  result = fault.result;
  return true;
}

// Only channel opening is answered. A name that already has a number, whether set beforehand or
// from an earlier open, keeps it; a new name gets the smallest number from 1 up that no name
// holds, so with 1 and 3 taken it gets 2. A null name counts as the empty name, and each
// successful open is appended to m_opened, repeats included.
int VirtualDriverHost::WdQuery(void* wd, WdInformation* information) {
  auto* self = static_cast<VirtualDriverHost*>(wd);
  if (information == nullptr || information->informationClass != VD_INFO_OPEN_VIRTUAL_CHANNEL ||
      information->data == nullptr)
    return VD_STATUS_BAD_ARGUMENT;
  int fault = 0;
  if (self->TakeFault(Procedure::OpenChannel, fault)) return fault;
  auto* open = static_cast<VdOpenVirtualChannel*>(information->data);
  const std::string name = open->name != nullptr ? open->name : "";
  auto found = self->m_numbers.find(name);
  if (found == self->m_numbers.end()) {
    std::uint16_t next = 1;
    for (auto taken = [&] {
           for (const auto& entry : self->m_numbers)
             if (entry.second == next) return true;
           return false;
         };
         taken();)
      ++next;
    found = self->m_numbers.emplace(name, next).first;
  }
  open->channelNumber = found->second;
  self->m_opened.push_back(name);
  return VD_STATUS_SUCCESS;
}

// The hook is recorded under every name that holds the hooked number; a number that no name holds
// hooks nothing, yet the output procedures and wdData are still handed back.
int VirtualDriverHost::WdSet(void* wd, WdInformation* information) {
  auto* self = static_cast<VirtualDriverHost*>(wd);
  if (information == nullptr || information->informationClass != VD_INFO_VIRTUAL_WRITE_HOOK ||
      information->data == nullptr)
    return VD_STATUS_BAD_ARGUMENT;
  int fault = 0;
  if (self->TakeFault(Procedure::WriteHook, fault)) return fault;
  auto* hook = static_cast<VdWriteHook*>(information->data);
  for (const auto& [name, number] : self->m_numbers) {
    if (number == hook->channelNumber) self->m_hooks[name] = Hook{number, hook->driver, hook->dataArrival};
  }
  hook->wdData = self;
  hook->outBufReserve = OutBufReserve;
  hook->outBufAppend = OutBufAppend;
  hook->outBufWrite = OutBufWrite;
  hook->appendVdHeader = AppendVdHeader;
  hook->maximumWriteSize = self->m_maximumWriteSize;
  return VD_STATUS_SUCCESS;
}

// A nonzero answer means the write does not fit: for example, 2049 bytes against the default
// maximum of 2048 gets 1.
int VirtualDriverHost::OutBufReserve(void* wd, std::uint16_t size) {
  auto* self = static_cast<VirtualDriverHost*>(wd);
  int fault = 0;
  if (self->TakeFault(Procedure::Reserve, fault)) return fault;
  // The frame's header and payload must fit what the WD takes.
  return size > self->m_maximumWriteSize ? 1 : 0;
}

// Starts a frame: it fixes the channel and the payload size that OutBufWrite checks the appended
// bytes against, and drops any bytes appended earlier.
int VirtualDriverHost::AppendVdHeader(void* wd, std::uint16_t channel, std::uint16_t size) {
  auto* self = static_cast<VirtualDriverHost*>(wd);
  int fault = 0;
  if (self->TakeFault(Procedure::Header, fault)) return fault;
  self->m_frameChannel = channel;
  self->m_frameExpected = size;
  self->m_frame.clear();
  return 0;
}

int VirtualDriverHost::OutBufAppend(void* wd, const std::uint8_t* data, std::uint16_t size) {
  auto* self = static_cast<VirtualDriverHost*>(wd);
  int fault = 0;
  if (self->TakeFault(Procedure::Append, fault)) return fault;
  self->m_frame.append(reinterpret_cast<const char*>(data), size);
  return 0;
}

// A size mismatch is counted, but the frame is still delivered: a header announcing 10 bytes
// followed by 8 appended bytes counts one framing error and moves the 8 bytes. Frames for one
// channel accumulate until TakeOutput.
int VirtualDriverHost::OutBufWrite(void* wd) {
  auto* self = static_cast<VirtualDriverHost*>(wd);
  int fault = 0;
  if (self->TakeFault(Procedure::Write, fault)) return fault;
  if (self->m_frame.size() != self->m_frameExpected) ++self->m_framingErrors;
  self->m_output[self->m_frameChannel] += self->m_frame;
  self->m_frame.clear();
  return 0;
}

}  // namespace icastandin
