// CRecSocket: one listening socket of the client (one per bound address). It accepts the print
// server's connections, owns their data sockets and deletes the finished ones at its periodic
// check.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/config/QVConnInfo.h"
#include "jobs/renderer/RendererContract.h"
#include "platform/net/AsyncSocket.h"
#include "platform/system/DescriptorReserve.h"

class CDataSocket;
struct CClientContext;

class CRecSocket : public platform::AsyncSocket {
 public:
  // Connections wait in the kernel until they are accepted; the queue is as long as the system
  // allows, and each accept notification takes at most kAcceptsPerPass of them.
  static constexpr int kBacklog = platform::kMaxListenBacklog;
  static constexpr int kAcceptsPerPass = 64;

  // The connections it accepts work with `context`, which outlives the listener.
  explicit CRecSocket(const CClientContext& context, std::string bindAddress = std::string());
  ~CRecSocket() override;

  // On `port`: 0 on success, else the error (87, logged, for a port outside 1..65534, or the
  // socket error).
  // A caller holding the listener list's lock has read `port` before taking it (the
  // configuration's lock comes first). A retry passes `logFailure` false so that each failed
  // attempt does not add lines.
  LONG StartListener(DWORD port, bool logFailure = true);
  // Creates `socket` bound to `address` (empty: all addresses) and `port`. A port below the
  // kernel's first unprivileged port (net.ipv4.ip_unprivileged_port_start, 1024 by default) needs
  // the capability to bind it, which the program holds in its effective set for the bind
  // alone; a program without it logs so, unless `logFailure` is false. FALSE with the socket's
  // error.
  static BOOL BindListeningSocket(platform::AsyncSocket& socket, DWORD port, const std::string& address,
                                  bool logFailure = true);
  // Closes the socket and listens on `port` again (StartListener) at once: the port of a closed
  // listening socket is free for a new bind straight away (the address is reused), so nothing
  // waits here, on the loop thread that serves every connection.
  LONG RestartListener(DWORD port);
  // Listens on the socket `bound` (bound and listening on this listener's address) instead of its
  // own, which is closed; the connections it accepted stay.
  BOOL TakeOverListener(platform::AsyncSocket& bound);
  // The periodic check: deletes finished connections, ends those whose peer has not moved them
  // on within "ConnIdleTimeout" while they wait for it, and takes up accepting again after it
  // ran out of descriptors. A caller that holds the listener list's lock reads "ConnIdleTimeout"
  // (`idleSeconds`) and the gateway's keep-alive (`keepAlive`) before it takes that lock (the
  // configuration's lock comes first); 0 and none read them here.
  void CheckSockets(DWORD idleSeconds = 0, std::optional<DWORD> keepAlive = std::nullopt);
  void SetChecksEnabled(BOOL enable) { m_bChecksOff = !enable; }
  void DestroyAllSockets();
  // The client stops: no connection is taken any more, and every connection ends except those
  // whose job has come whole and is still being given to the print system; these stay until it
  // has the job and its answer has gone out to the server. How many stay.
  std::size_t EndAllButWholeJobs();
  // Ends the connections that stayed once their answer has gone out, or all of them with
  // `giveUp` (a job not taken yet is thrown away). How many still wait.
  std::size_t EndAnsweredWholeJobs(BOOL giveUp);
  void Close() override;

  void CloseRendererJobs();

  // Connections to the gateway, kept with the accepted ones. Results: 0 connecting; -1 no
  // socket given; -2 the listener is shutting down; -3 no socket could be made; -4 no system
  // socket could be made (a replacement is then tried again at the next check); -5 no settings.
  // `socket` (new, from the core) becomes a gateway connection with `info`.
  int AddConnSvcSocket(std::unique_ptr<CDataSocket> socket, const ConnSvcInfo& info, int idleTimeout);
  int AddConnSvcSocketFromInfo(std::unique_ptr<CDataSocket> socket, const CQVConnInfo* info);
  // A new gateway connection like `model`, which is closing or being deleted.
  int AddConnSvcSocketFromModel(const CDataSocket* model);
  // Ends the gateway connections of this listener without replacements.
  void DropConnSvcSockets();

  const std::string& GetBindAddress() const { return m_strBindAddress; }
  BOOL IsListening() const { return m_bListening; }

 protected:
  void OnAccept(int error) override;

 private:
  // Accepts one connection; FALSE when no further one should be tried in this pass.
  BOOL AcceptOne();
  // No descriptor left: accepting waits for the next check, with one log line per check.
  void BackOffAccepting(int error);
  // Both with the settings as CheckSockets has them (a time-out of 0 not yet read).
  void EndStalledConnections(DWORD idleSeconds);
  void DeleteFinishedSockets(DWORD idleSeconds, DWORD keepAlive);

  const CClientContext& m_context;
  BOOL m_bCreated = FALSE;
  BOOL m_bBackOffLogged = FALSE;
  // Enough for the back-off's log line when no descriptor is left.
  platform::DescriptorReserve m_logReserve{3};
  BOOL m_bListening = FALSE;
  std::string m_strBindAddress;
  std::vector<std::unique_ptr<CDataSocket>> m_dataSockets;
  BOOL m_bShuttingDown = FALSE;
  BOOL m_bChecksOff = FALSE;
  BOOL m_bConnSvcUsed = FALSE;
  // The check walks the list: new gateway connections wait in m_deferredConnSvc.
  BOOL m_bWalking = FALSE;
  std::vector<std::unique_ptr<CDataSocket>> m_deferredConnSvc;
  // The record of a replacement that found no system socket, tried again at the next check.
  std::optional<ConnSvcInfo> m_retryRecord;

  // Closes the connection (once what it sent has gone out) and deletes it.
  static void EndSocket(std::unique_ptr<CDataSocket>& socket);
  void StartDeferredConnSvcSockets();
  // A new gateway connection with `record`, continuing the connect round of `model` when given.
  int ConnectLike(const ConnSvcInfo& record, const CDataSocket* model = nullptr);
  int StartConnSvcSocket(std::unique_ptr<CDataSocket> socket);

};
