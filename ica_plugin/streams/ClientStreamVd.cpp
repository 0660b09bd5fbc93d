/*
 * Answers the server's session-information requests here instead of forwarding them. Write gathers
 * bytes per connection and cuts off each complete packet with ParseHeader. HandleMessage answers
 * the packet by querying the outer session's channel library and queues the built reply, which
 * Read later drains without waiting. Each handle is the address of a Connection owned by
 * m_connections, and each public method holds m_lock while it touches the list or a connection.
 */
#include "ica_plugin/streams/ClientStreamVd.h"

#include <algorithm>
#include <cstring>

#include "foundation/config/ParamSet.h"
#include "ica_plugin/log/Logger.h"
#include "ica_plugin/streams/ChannelLibraryChoice.h"
#include "ica_plugin/streams/ResponderPacket.h"

namespace Quorvane::VirtualChannel {
namespace {
constexpr const char* kLogSource = "ClientStreamVd";
using namespace Responder;
using namespace Quorvane::QVAutolink::Protocol;
using System::Synchronization::CScopedLock;

enum ErrorCode : std::uint32_t { kUnknownCommand = 1, kBadVersion = 2, kNotARequest = 4, kNoInformationClass = 5 };

}  // namespace

DWORD CClientStreamVd::Init(const std::string& pluginDirectory) {
  CScopedLock lock(m_lock);
  m_pluginDirectory = pluginDirectory;
  DWORD error = 0;
  if (!GetCurrentUserName(m_userName, error)) return error;
  // Every library is tried with a trial open before any is tried by protocol type, so a library
  // that really opens a channel beats one that only reports the right type. The first match ends
  // the search.
  for (ChannelCheck check : {ChannelCheck::TrialOpen, ChannelCheck::ProtocolType}) {
    for (const ChannelLibrary& candidate : kChannelLibraries) {
      if (auto library = TryChannelLibrary(candidate, pluginDirectory, check, m_userName.c_str(), error)) {
        m_library = library;
        m_initialised = true;
        return 0;
      }
    }
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return ERROR_FILE_NOT_FOUND;
}

DWORD CClientStreamVd::Open(ConnectionHandle* handle) {
  // Init takes m_lock itself, so it runs before this method takes its own lock.
  if (!m_initialised) {
    const DWORD error = Init(m_pluginDirectory);
    if (error != 0) return error;
  }
  CScopedLock lock(m_lock);
  if (handle == nullptr) return ERROR_INVALID_PARAMETER;
  auto connection = std::make_unique<Connection>();
  connection->library = m_library;
  *handle = reinterpret_cast<ConnectionHandle>(connection.get());
  m_connections.Append(std::move(connection));
  return 0;
}

CClientStreamVd::Connection* CClientStreamVd::Find(ConnectionHandle handle) {
  // A handle that is not in the list (closed, foreign or null) gives nullptr and is never
  // dereferenced.
  return m_connections.Contains(reinterpret_cast<const void*>(handle)) ? reinterpret_cast<Connection*>(handle)
                                                                        : nullptr;
}

DWORD CClientStreamVd::Read(ConnectionHandle handle, std::uint8_t* buffer, DWORD size, DWORD* read, DWORD) {
  CScopedLock lock(m_lock);
  Connection* connection = Find(handle);
  if (read != nullptr) *read = 0;
  if (connection == nullptr) return ERROR_INVALID_PARAMETER;
  DWORD copied = 0;
  // Copies across reply boundaries and never blocks; with nothing queued it returns 0 with *read
  // 0. Example: replies "abcde" and "xy" with size 4 give "abcd" and leave readOffset at 4. The
  // next size-4 call gives "e", pops that reply, then gives "xy", 3 bytes in all.
  while (copied < size && !connection->replies.empty()) {
    const std::string& front = connection->replies.front();
    const std::size_t n = std::min<std::size_t>(size - copied, front.size() - connection->readOffset);
    std::memcpy(buffer + copied, front.data() + connection->readOffset, n);
    copied += static_cast<DWORD>(n);
    connection->readOffset += n;
    if (connection->readOffset == front.size()) {
      connection->replies.pop_front();
      connection->readOffset = 0;
    }
  }
  if (read != nullptr) *read = copied;
  return 0;
}

DWORD CClientStreamVd::Write(ConnectionHandle handle, const std::uint8_t* data, DWORD length, DWORD) {
  CScopedLock lock(m_lock);
  Connection* connection = Find(handle);
  if (connection == nullptr) return ERROR_INVALID_PARAMETER;
  if (length == 0) return 0;
  connection->request.append(reinterpret_cast<const char*>(data), length);
  // Every packet that is complete now is answered now.
  for (;;) {
    Header header;
    // Each complete packet at the front is handled and removed. An incomplete tail stays in
    // request until a later Write completes it.
    const Parse parse = ParseHeader(connection->request, header);
    if (parse == Parse::Incomplete) return 0;
    if (parse == Parse::Malformed) {
      ICA_LOG(kLevelError) << "Request of declared length " << header.totalLength << " dropped with the "
                           << static_cast<unsigned>(connection->request.size())
                           << " bytes held: a request holds its header and at most " << kMaxRequest << " bytes";
      // A malformed header discards everything held, including any packets behind it, because no
      // later packet boundary can be found.
      connection->request.clear();
      return 0;
    }
    // The packet is copied out before the erase, because HandleMessage reads it after request has
    // changed.
    const std::string packet = connection->request.substr(0, header.totalLength);
    connection->request.erase(0, header.totalLength);
    HandleMessage(*connection, packet, header.headerLength);
  }
}

void CClientStreamVd::HandleMessage(Connection& connection, const std::string& packet, std::uint32_t headerLength) {
  Header header;
  // This parse cannot fail, because the packet holds exactly totalLength bytes behind a header
  // that already parsed as complete.
  ParseHeader(packet, header);
  // An error reply carries the request's header bytes and the error code, both tagged id 1, in a
  // kKindError packet that keeps the request's id and uses kCommandError.
  auto error = [&](std::uint32_t code) {
    std::string params;
    AppendBytes(params, 1, packet.substr(0, headerLength));
    AppendU32(params, 1, code);
    connection.replies.push_back(Build(kKindError, header.id, kCommandError, params));
  };
  // The checks run in this order, so a packet with a wrong version is reported as kBadVersion even
  // when its kind or command is also wrong.
  if (header.version != kVersion) return error(kBadVersion);
  if (header.kind != kKindRequest) return error(kNotARequest);
  if (header.command != kCommandSessionInformation) return error(kUnknownCommand);
  const std::string params = packet.substr(headerLength);
  // The information class must come first, as one tag byte (id 1, 8-bit type) followed by its
  // value byte; anything else gets kNoInformationClass.
  if (params.size() < 2 || static_cast<std::uint8_t>(params[0]) != MakeTag(1, PT_INT8)) return error(kNoInformationClass);
  CInt8Parameter classParameter(1);
  classParameter.FromString(params.substr(1, 1));
  // The cast through uint8_t keeps classes 128 to 255 positive instead of turning them into
  // negative signed chars.
  const int informationClass = static_cast<std::uint8_t>(classParameter.GetValue());
  std::string reply;
  char* buffer = nullptr;
  unsigned bytes = 0;
  const auto& library = connection.library;
  if (library && library->VirtualChannelQuerySessionInformation(DotQline::kCurrentSession, informationClass,
                                                                &buffer, &bytes)) {
    // A success reply carries status 0 (id 1), error 0 (id 2) and the returned bytes (id 3), which
    // are empty when the library gave no buffer. The buffer is handed back to the library that
    // allocated it.
    AppendByte(reply, 1, 0);
    AppendU32(reply, 2, 0);
    AppendBytes(reply, 3, buffer != nullptr ? std::string(buffer, bytes) : std::string());
    if (buffer != nullptr) library->VirtualChannelFreeMemory(buffer);
  } else {
    // A failure reply carries status 2 (id 1) and the library's call error, or ERROR_NOT_SUPPORTED
    // when there is no library (id 2). It has no data parameter.
    AppendByte(reply, 1, 2);
    AppendU32(reply, 2, library ? library->CallError() : ERROR_NOT_SUPPORTED);
  }
  connection.replies.push_back(Build(kKindReply, header.id, header.command, reply));
}

DWORD CClientStreamVd::Close(ConnectionHandle handle) {
  CScopedLock lock(m_lock);
  if (Find(handle) == nullptr) return ERROR_INVALID_PARAMETER;
  // Once removed, the handle is no longer found, so a second Close returns
  // ERROR_INVALID_PARAMETER.
  m_connections.Remove(reinterpret_cast<const Connection*>(handle), true);
  return 0;
}

DWORD CClientStreamVd::Finalize() {
  CScopedLock lock(m_lock);
  m_initialised = false;
  // Connections are cleared first, which drops their shares of the library before it is unloaded.
  // Failing to unload a module this process does not own is not counted as an error.
  m_connections.Clear();
  DWORD result = 0;
  if (m_library && !m_library->Unload() && m_library->OwnsModule()) result = m_library->GetLastError();
  m_library.Release();
  return result;
}

}  // namespace Quorvane::VirtualChannel
