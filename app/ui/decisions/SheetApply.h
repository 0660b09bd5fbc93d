// The OK of the settings sheet, all or nothing: every initialised page is read and checked first;
// only when all pass are the pages applied, under the configuration lock. A failing field shows
// its box, and leaves the configuration and the printer list as they were.
#pragma once

#include <optional>

#include "app/ui/decisions/SheetServices.h"
#include "app/ui/decisions/SheetValues.h"

constexpr UINT IDS_INVALID_ADDRESS = 9;
constexpr long long kMaxBandwidthKbit = 10000;

// Checks and applies `values`, then makes the connection changes the new settings ask for. The
// fault of the first field that fails, with its box shown, or nothing when the settings were
// applied (the caller then closes the sheet with WM_SETTINGS_CLOSED 1).
std::optional<SheetFault> ApplySheet(const SheetValues& values, SheetServices& services);

