// Jobs a client holds in the private print system while their document is incomplete: a job
// started over TCP and left half sent, the scheduler's view of its attributes, and the client's
// output watched for a line.
//
//   class MyTest : public qvtest::HeldJobTest<qvtest::ServiceTest> {};
//   TEST_F(MyTest, Foo) {
//     ASSERT_TRUE(StartService());
//     const int job = StartJobHalfway(*cups, port, "Report");   // held until the rest comes
//   }
#pragma once

#include <cups/cups.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/PrivateCupsTestSupport.h"
#include "support/ProtoTestSupport.h"
#include "support/ServiceTestSupport.h"
#include "support/TextPatternTestSupport.h"

namespace qvtest {

constexpr const char* kHeldJobPrinter = "Held_Capture";

// A job attribute's text as the scheduler reports it to `user`; empty when it has none.
inline std::string JobAttribute(int jobId, const char* name, const char* user = "root") {
  ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(jobId);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr, "all");
  ipp_t* response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/jobs/");
  ipp_attribute_t* attr = response ? ippFindAttribute(response, name, IPP_TAG_ZERO) : nullptr;
  const char* text = attr ? ippGetString(attr, 0, nullptr) : nullptr;
  const std::string value = text ? text : "";
  ippDelete(response);
  return value;
}

template <class Base>
class HeldJobTest : public Base {
 protected:
  void TearDown() override {
    for (int fd : connections) close(fd);
    // The jobs left held would stay in the scheduler for the rest of the program.
    for (int job : jobs) cupsCancelJob2(CUPS_HTTP_DEFAULT, kHeldJobPrinter, job, 0);
    Base::TearDown();
  }

  // Starts a job of `user` for the default printer on the client at `clientPort` and sends it its
  // first packet only: the job stays held while the connection is open. The job's id, 0 when none
  // appeared.
  int StartJobHalfway(const PrivateCups& cups, unsigned clientPort, const std::string& document,
                      const std::string& printer = kHeldJobPrinter, const std::string& user = "alice") {
    return SendJob(cups, clientPort, document, false, printer, user);
  }

  // Sends a whole job of `user`, "the whole of `document`", to the default printer on the client at
  // `clientPort`, which has started the job at `printer` once it answers the last packet (each
  // packet answered 1). The job's id, 0 when none appeared.
  int PrintWholeJob(const PrivateCups& cups, unsigned clientPort, const std::string& document,
                    const std::string& printer = kHeldJobPrinter, const std::string& user = "alice") {
    return SendJob(cups, clientPort, document, true, printer, user);
  }

  // Waits up to 10 s for a line of the client's output that matches `pattern`; its groups, or empty.
  std::vector<std::string> WaitForLine(const std::string& pattern) {
    const TextPattern line(pattern);
    for (int i = 0; i < 200; ++i) {
      output = ReadWholeFile(this->log);
      std::vector<std::string> match = line.Search(output);
      if (!match.empty()) return match;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
  }

  std::vector<int> connections;
  std::vector<int> jobs;
  std::string output;

 private:
  int SendJob(const PrivateCups& cups, unsigned clientPort, const std::string& document, bool whole,
              const std::string& printer, const std::string& user) {
    const int before = cups.LastJobId(printer);
    const int fd = ConnectLoopback(clientPort, 10);
    if (fd < 0) return 0;
    connections.push_back(fd);
    prototest::JobInfoFields info;
    info.user = user;
    info.document = document;
    const std::string data = (whole ? "the whole of " : "the first half of ") + document;
    std::string acks;
    for (const std::string& unit : {CommandHeader("-1", 13, 0, 0), prototest::JobInfo(info),
                                    prototest::Packet(whole ? 0 : 1, data)}) {
      acks += static_cast<char>(ReadByte(fd));
      send(fd, unit.data(), unit.size(), MSG_NOSIGNAL);
    }
    acks += static_cast<char>(ReadByte(fd));
    EXPECT_EQ(acks, std::string("\0\1\1\1", 4));
    for (int i = 0; i < 200; ++i) {
      const int job = cups.LastJobId(printer);
      if (job > before) {
        jobs.push_back(job);
        return job;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
  }
};

}  // namespace qvtest
