// The remote-settings exchanges of a settings tool against a running client in tests: its
// configuration read with command 240 and stored with command 241.
//
//   qvtest::FetchedConfiguration fetched = qvtest::FetchConfiguration(port);
//   fetched.config->m_nBandwidth = 96000;
//   EXPECT_EQ(qvtest::PutConfiguration(port, qvtest::ArchiveOf(fetched)), 1);
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/core/RemoteSettingsClient.h"
#include "foundation/archive/Archive.h"
#include "foundation/archive/ConfigurationArchive.h"
#include "foundation/config/Configuration.h"
#include "jobs/protocol/ProtoDefs.h"
#include "printers/list/PrinterListArchive.h"

namespace qvtest {

struct FetchedConfiguration {
  std::unique_ptr<CConfiguration> config;
  std::unique_ptr<CPrinterListArchive> printers = std::make_unique<CPrinterListArchive>(nullptr);
  std::string bytes;
  CPrinterInfo* Printer(const std::string& name) {
    for (auto& record : printers->Records())
      if (record->m_strName == name) return &*record;
    return nullptr;
  }
};

// Command 240 against the client at 127.0.0.1:`port`; a failure is reported with `context`.
inline FetchedConfiguration FetchConfiguration(unsigned port, const std::string& context = {}) {
  FetchedConfiguration fetched;
  CRemoteSettingsClient client("127.0.0.1", port, 10000);
  if (!client.Open(CMD_GET_CONV) || client.GetAck() != ACK_OK) {
    ADD_FAILURE() << "240 not accepted: " << int(client.GetAck()) << context;
    return fetched;
  }
  CConfiguration own;
  client.ReceiveUntil([&](std::string_view bytes, bool& whole) {
    CArchive in(bytes);
    auto printers = std::make_unique<CPrinterListArchive>(nullptr);
    auto config = CConfiguration::Load(in, CConfigurationArchiveContext{printers.get(), &own, FALSE});
    whole = config != nullptr;
    if (config) {
      fetched.config = std::move(config);
      fetched.printers = std::move(printers);
      fetched.bytes = std::string(bytes);
    }
    return whole || in.GetError() == CArchive::Error::Truncated;
  });
  EXPECT_NE(fetched.config, nullptr);
  return fetched;
}

// The archive of `fetched` as the settings tool writes it.
inline std::string ArchiveOf(FetchedConfiguration& fetched) {
  CArchive out;
  fetched.config->Store(out, CConfigurationArchiveContext{fetched.printers.get(), nullptr, FALSE});
  return out.Bytes();
}

// Command 241 with `bytes`; the client's result, or -1 when none came.
inline long long PutConfiguration(unsigned port, const std::string& bytes) {
  CRemoteSettingsClient client("127.0.0.1", port, 10000);
  if (!client.Open(CMD_PUT_CONV) || client.GetAck() != ACK_OK) return -1;
  std::string result;
  if (!client.Send(bytes) || !client.Receive(4, result)) return -1;
  return GetLe32(reinterpret_cast<const BYTE*>(result.data()));
}

}  // namespace qvtest
