/*
 * Blocks of host data wait in the inbox, keyed by their own address, until the library thread's
 * hidden window handles them. SendEx adds a block and posts that address; OnData takes the block
 * back by address, so one already taken (after a failed post, or by Clear at shut-down) is
 * ignored. The window's handler also serves connection opens and closes, timer 1 and the settings'
 * close, and it refuses close commands.
 */
#include "channel_library/host/ChannelWnd.h"

#include <new>

#include "app/core/ClientTexts.h"
#include "app/core/QvnclntAppImp.h"
#include "channel_library/connections/VCChunks.h"
#include "foundation/log/DebugLog.h"
#include "foundation/text/StringTable.h"
#include "jobs/renderer/QVViewHandler.h"
#include "jobs/replies/MessageBoxThread.h"
#include "printers/list/PrinterList.h"

// Copies the bytes into a block that the map owns, and returns its address as the block's name.
// Returns null when any allocation fails, including the map's own insertion.
VCDataBlock* CVCDataInbox::Add(const BYTE* data, UINT length) {
  try {
    auto block = std::make_unique<VCDataBlock>();
    block->data.assign(data, data + length);
    VCDataBlock* named = block.get();
    std::lock_guard<std::mutex> lock(m_lock);
    m_blocks.emplace(named, std::move(block));
    return named;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Hands ownership back to the caller. Null when the block is no longer held, so a stale address
// from a message is never dereferenced.
std::unique_ptr<VCDataBlock> CVCDataInbox::Take(const VCDataBlock* block) {
  std::lock_guard<std::mutex> lock(m_lock);
  const auto it = m_blocks.find(block);
  if (it == m_blocks.end()) return nullptr;
  std::unique_ptr<VCDataBlock> taken = std::move(it->second);
  m_blocks.erase(it);
  return taken;
}

void CVCDataInbox::Clear() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_blocks.clear();
}

CChannelWnd::CChannelWnd(CQvnclntAppImp& core, CVCConnTable& table, CVCDataInbox& inbox)
    : CQuorWnd(core), m_core(core), m_table(table), m_inbox(inbox) {
  RegisterTitle();
}

// The block is taken before the lookup, so it is freed even when the connection id is unknown.
void CChannelWnd::OnData(UINT_PTR id, const VCDataBlock* named) {
  const std::unique_ptr<VCDataBlock> block = m_inbox.Take(named);
  if (!block) return;
  const std::shared_ptr<CVCConn> conn = m_table.FindConnection(id);
  if (!conn) return;  // never opened: dropped
  const BYTE* data = block->data.data();
  // A closed connection drops the rest.
  ForEachChunk(block->data.size(), VCCONN_CHUNK_SIZE,
               [&](std::size_t offset, UINT length) { return conn->Write(length, data + offset) == 0; });
}

void CChannelWnd::OnConfigure() {
  // The library edits its own settings: nothing to read from elsewhere first.
  OpenSettings(0);
}

BOOL CChannelWnd::ReloadWork() {
  // There is no running client to ask: the library's own list is built anew.
  CPrinterList* list = m_core.GetPrinterList();
  // Without a printer list there is nothing to reload, so the result is FALSE.
  return list != nullptr ? list->Initialize(nullptr, FALSE) : FALSE;
}

LRESULT CChannelWnd::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
  // Connection messages return 0 without reaching the base window. The timer, settings and
  // system-command cases go on to it.
  switch (message) {
    case WM_VCCONN_OPEN:
      LogMessage(LOG_INFO, "QuorWnd", "Process asynchronous open of connection %d.", static_cast<int>(lParam));
      m_table.OpenConnection(static_cast<UINT_PTR>(lParam), m_core.GetContext());
      return 0;
    case WM_VCCONN_CLOSE:
      LogMessage(LOG_INFO, "QuorWnd", "Process asynchronous close of connection %d.", static_cast<int>(lParam));
      m_table.CloseConnection(static_cast<UINT_PTR>(lParam));
      return 0;
    case WM_VCCONN_DATA:
      OnData(static_cast<UINT_PTR>(wParam), reinterpret_cast<const VCDataBlock*>(lParam));
      return 0;
    case WM_TIMER:
      // Other timer ids go only to the base window.
      if (wParam == TRASH_TIMER_ID) {
        m_table.CheckConnections();
        // No idle time here: timer 1 deletes the temporary files that could not be deleted before.
        m_core.OnIdle();
      }
      break;
    case WM_SETTINGS_CLOSED: {
      // The base window handles the close first. Only then does the callback run; in the settings
      // entry, that callback stops the toolkit's loop.
      const LRESULT result = CQuorWnd::OnMessage(message, wParam, lParam);
      if (m_onSettingsClosed) m_onSettingsClosed();
      return result;
    }
    case WM_SYSCOMMAND:
      if (wParam == IDM_CONFIGURATION)
        LogMessage(LOG_INFO, "QuorWnd", "Settings sheet asked for (IDM_CONFIGURATION)");
      // Nothing of the library's own ends its thread: only the host's FinalizeDLL does.
      if ((wParam & 0xFFF0) == SC_CLOSE) {
        // The low four bits of a system command's wParam are masked off before the SC_CLOSE test,
        // since they carry other information.
        ShowMessageBoxNoCaption(LoadResString(IDS_NOT_ALLOWED), MB_OK, 0, IDOK);
        return 0;
      }
      break;
    default:
      break;
  }
  return CQuorWnd::OnMessage(message, wParam, lParam);
}
