// CChannelWnd: the hidden main window of the in-process library, on the library thread. Besides
// the main window's work (timers, renderer notifications, property requests) it runs the channel
// connections' open, data and close messages that the exports post, and on timer 1 their
// keep-alive ticks and the deletion of left-over temporary files (the library thread has no idle
// time). Other processes of the same user find it by its title; all they may ask of it is to show
// the settings. No command of its user interface ends the library: its tray menu has no "&Close",
// and a close asked of the window is refused with a box.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "app/core/QuorWnd.h"
#include "channel_library/connections/VCConnTable.h"

constexpr UINT WM_VCCONN_OPEN = WM_USER + 0x41;
constexpr UINT WM_VCCONN_CLOSE = WM_USER + 0x42;
constexpr UINT WM_VCCONN_DATA = WM_USER + 0x43;

// Received bytes travel to the engine in chunks of at most this size.
constexpr UINT VCCONN_CHUNK_SIZE = 512;

// One block of received bytes on its way to the library thread.
struct VCDataBlock {
  std::vector<BYTE> data;
};

// Blocks posted and not yet taken by the library thread. They are owned here, not by the message
// that names them, so that blocks still queued when the window goes are freed with the inbox.
class CVCDataInbox {
 public:
  // Takes `data` and returns the block to name in the message; null when out of memory.
  VCDataBlock* Add(const BYTE* data, UINT length);
  std::unique_ptr<VCDataBlock> Take(const VCDataBlock* block);
  void Clear();

 private:
  std::mutex m_lock;
  std::unordered_map<const VCDataBlock*, std::unique_ptr<VCDataBlock>> m_blocks;
};

class CChannelWnd : public CQuorWnd {
 public:
  // `core`, `table` and `inbox` outlive the window.
  CChannelWnd(CQvnclntAppImp& core, CVCConnTable& table, CVCDataInbox& inbox);

  LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM lParam) override;
  // Called once the settings have closed (the settings entry ends then).
  void SetSettingsClosedHandler(std::function<void()> handler) { m_onSettingsClosed = std::move(handler); }

 private:
  // "Confi&gure" and a double click open the settings at once.
  void OnConfigure() override;
  // A reload builds the library's own printer list anew.
  BOOL ReloadWork() override;
  void OnData(UINT_PTR id, const VCDataBlock* block);

  CQvnclntAppImp& m_core;
  CVCConnTable& m_table;
  CVCDataInbox& m_inbox;
  std::function<void()> m_onSettingsClosed;
  // The window's title, as other processes see it.
};
