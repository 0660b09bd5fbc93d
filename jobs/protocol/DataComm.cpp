/*
 * Owns one connection's protocol engine and rebuilds it over a client context.
 */
#include "jobs/protocol/DataComm.h"

#include "jobs/protocol/Proto.h"

CDataComm::CDataComm() = default;

CDataComm::~CDataComm() = default;

void CDataComm::CreateProto(const CClientContext& context, int mode) {
  m_pProto.reset();
  m_pProto = std::make_unique<CProto>(context, mode, this);
}
