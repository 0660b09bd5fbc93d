// Printer properties (command 17) asked of a running client over its port, one connection per
// request as a server asks, alone or on many connections at once.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ServiceTestSupport.h"

namespace qvtest {

// What a request for the whole entry of `printerId` gets on a connection of its own: Ack0, the
// acknowledgement and the entry (its first field is the length of what follows it); what came
// before the connection broke off when it did.
inline std::string RequestWholeEntry(unsigned port, const std::string& printerId, long timeoutSeconds = 30) {
  const int fd = ConnectLoopback(port, timeoutSeconds);
  if (fd < 0) return {};
  std::string received = ReceiveAtLeast(fd, 1);
  if (received.size() == 1) {
    const std::string header = CommandHeader(printerId.c_str(), 17, 0, 0x3FE);
    send(fd, header.data(), header.size(), MSG_NOSIGNAL);
    received = ReceiveAtLeast(fd, 2, received);
    if (received.size() >= 2 && received[1] == 1) received = ReceiveAtLeast(fd, 6, received);
    if (received.size() >= 6) {
      std::uint32_t rest = 0;
      for (int i = 5; i >= 2; --i) rest = rest << 8 | static_cast<unsigned char>(received[i]);
      received = ReceiveAtLeast(fd, 6 + static_cast<std::size_t>(rest), received);
    }
  }
  close(fd);
  return received;
}

// `connections` peers at once, each asking `rounds` times (a new connection each time) for the
// whole entry of the printers of `printerIds` in turn; what each request got, by printer ID.
inline std::map<std::string, std::vector<std::string>> RequestEntriesAtOnce(unsigned port,
                                                                          const std::vector<std::string>& printerIds,
                                                                          int connections, int rounds) {
  std::map<std::string, std::vector<std::string>> answers;
  std::mutex mutex;
  std::vector<std::thread> peers;
  for (int peer = 0; peer < connections; ++peer) {
    peers.emplace_back([&, peer] {
      for (int round = 0; round < rounds; ++round) {
        const std::string& id = printerIds[static_cast<std::size_t>(peer + round) % printerIds.size()];
        std::string answer = RequestWholeEntry(port, id);
        std::lock_guard<std::mutex> lock(mutex);
        answers[id].push_back(std::move(answer));
      }
    });
  }
  for (std::thread& peer : peers) peer.join();
  return answers;
}

// The ID of printer `name` in the server tool's list (lines "ID\tclass\tname\tdriver"); empty when
// it is not listed.
inline std::string ListedId(const std::string& list, const std::string& name) {
  std::istringstream lines(list);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, '\t');) fields.push_back(field);
    if (fields.size() >= 3 && fields[2] == name) return fields[0];
  }
  return {};
}

// The whole entries of the printers `names` (in the server tool's `list` of the client at `port`)
// asked on 12 connections at once, 16 times each: every request gets the very answer its printer
// gets alone, whole, with no byte of another connection's. (A connection's next request may come
// while the thread of its last one is still ending: the peers stay below the 16 request threads a
// client runs at once, beyond which it refuses requests.)
inline void ExpectEntriesAtOnceAsAlone(unsigned port, const std::string& list, const std::vector<std::string>& names) {
  constexpr int kConnections = 12;
  constexpr int kRounds = 16;
  std::vector<std::string> ids;
  std::map<std::string, std::string> alone;
  for (const std::string& name : names) {
    ids.push_back(ListedId(list, name));
    ASSERT_FALSE(ids.back().empty()) << name << " is not listed:\n" << list;
    alone[ids.back()] = RequestWholeEntry(port, ids.back());
    ASSERT_GT(alone[ids.back()].size(), 2u + 36u) << name;
  }
  int requests = 0;
  int wrong = 0;
  for (const auto& [id, answers] : RequestEntriesAtOnce(port, ids, kConnections, kRounds)) {
    for (const std::string& answer : answers) {
      ++requests;
      if (answer == alone[id]) continue;
      if (++wrong <= 3)
        ADD_FAILURE() << "printer " << id << ": " << answer.size() << " bytes"
                      << (answer.size() >= 2 ? ", acknowledgement " + std::to_string(answer[1]) : std::string())
                      << "; alone " << alone[id].size();
    }
  }
  EXPECT_EQ(requests, kConnections * kRounds);
  EXPECT_EQ(wrong, 0) << "of " << requests << " requests";
}

}  // namespace qvtest
