// CDataComm: the transport of one connection as the protocol engine sees it.
#pragma once

#include <memory>
#include <string>

#include "platform/net/LocalPeer.h"
#include "platform/text/WinTypes.h"

class CProto;
struct CClientContext;

class CDataComm {
 public:
  CDataComm();
  virtual ~CDataComm();  // deletes the owned CProto
  CDataComm(const CDataComm&) = delete;
  CDataComm& operator=(const CDataComm&) = delete;

  // TRUE for a connection to the connection service.
  virtual BOOL IsConnSvcMode() = 0;
  // Closes the connection.
  virtual void Disconnect() = 0;
  // Sends bytes; the result is the transport's own.
  virtual int Send(const void* data, int length) = 0;
  // The peer's IP address as text.
  virtual BOOL GetPeerAddress(std::string& out) = 0;
  // Both ends of a TCP connection (addresses and ports). Default: not a TCP connection.
  virtual BOOL GetEndpoints(platform::TcpEndpoints&) { return FALSE; }
  // Stops (TRUE) or resumes taking received bytes from the peer. Bytes already read still
  // arrive. Default: the transport cannot stop.
  virtual void PauseReceive(BOOL pause) {}

  // The gateway accepted the login of this connection-service connection.
  virtual void OnGatewayLoginAccepted() {}
  // The gateway did not accept the login (`rejected`: it answered with the single byte 0; otherwise
  // the answer is not known): this connection ends its link, and the program ends.
  virtual void AbortConnSvc(BOOL rejected) {}

  // Replaces the owned protocol engine by a new one of that mode over `context`.
  void CreateProto(const CClientContext& context, int mode);
  CProto* GetProto() const { return m_pProto.get(); }

 protected:
  std::unique_ptr<CProto> m_pProto;
};
