/*
 * Holds the built-in texts of the dialogs and menus as pairs of string number and text, with the
 * numbers built by DialogTextId, and hands them out as a view of the static table.
 */
#include "foundation/text/DialogTexts.h"

namespace {

// Being constexpr, each number is computed at compile time: T(136, 1009) is 136 * 100000 + 1009 =
// 13601009.
constexpr UINT T(UINT dialog, UINT control) { return DialogTextId(dialog, control); }

// Each control has its own number, looked up and replaced separately. So a repeated text such as
// "OK" or "TCP &port:" appears once per control, and a language module may word each one
// differently.
const std::pair<UINT, const char*> kDialogTexts[] = {
    // The settings sheet's own buttons.
    {T(100, 1), "OK"},
    {T(100, 2), "Cancel"},
    // Printer class.
    {T(134, 0), "Printer Class"},
    {T(134, 1), "OK"},
    {T(134, 2), "Cancel"},
    {T(134, 99001), "Select printer class name for:"},
    // Setup.
    {T(136, 0), "Setup"},
    {T(136, 1009), "&Default at server"},
    {T(136, 1064), "&Inherit system's default printer"},
    {T(136, 1065), "Use &this printer:"},
    // Assignment.
    {T(137, 0), "Assignment"},
    {T(137, 1074), "&Enable sending properties"},
    {T(137, 99001), "Printer assignment"},
    // Advanced.
    {T(138, 0), "Advanced"},
    {T(138, 8), "&Close"},
    {T(138, 1040), "TCP &port:"},
    {T(138, 1042), "&Bandwidth (kbit/s (kbps)):"},
    {T(138, 1074), "&Use Connection Service"},
    // Connection Service.
    {T(187, 0), "Connection Service"},
    {T(187, 99001), "Connection &server address:"},
    {T(187, 99002), "TCP &port:"},
    {T(187, 99003), "Client &ID:"},
    {T(187, 99004), "Authentication ke&y:"},
    {T(187, 99005), "&Keep alive interval (s):"},
    {T(187, 99006), "Connection &retry interval (s):"},
    // About.
    {T(196, 0), "About Quorvane Client"},
    {T(196, 1), "OK"},
    {T(196, 1104), "Quorvane Client Windows version 9.4"},
    {T(196, 99001), "Prints the jobs of remote print servers on this computer."},
    // The tray icon's menu.
    {T(197, 32771), "&About"},
    {T(197, 32772), "Confi&gure"},
    {T(197, 32773), "&Close"},
    {T(197, 32776), "&Reload Printers"},
    // The assignment list's menu.
    {T(203, 32774), "&Reload"},
    {T(203, 32777), "&Select"},
    {T(203, 32778), "&Unselect"},
};

}  // namespace

// The span views the static array, which lives for the whole run; nothing is copied.
std::span<const std::pair<UINT, const char*>> BuiltInDialogTexts() { return kDialogTexts; }
