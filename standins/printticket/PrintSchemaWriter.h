// The print-schema documents of the print-ticket stand-in: the printer's print capabilities and
// its default job ticket, written from what CUPS tells of the printer.
#pragma once

#include <string>

#include "platform/print/PrinterTicketInfo.h"

std::string WritePrintCapabilities(const platform::PrinterTicketInfo& info);
std::string WriteJobTicket(const platform::PrinterTicketInfo& info);
