// The users' own printer options (lpoptions): the folders that hold them and, per destination,
// the option text of its line. The server root's file comes first, the user's file overrides it.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace platform {

// The folders of the lpoptions files: the user's ~/.cups and the CUPS server root.
std::vector<std::string> PrinterOptionFolders();

// Destination name (with "/instance" when the line names one) -> the options written after it
// (possibly empty). Unreadable files count as empty.
std::map<std::string, std::string> ReadPrinterOptions();

// The option text of the destination's own line ("Dest NAME ..." or "Default NAME ...", the name
// in any case, without an instance) in each lpoptions file that has one, the server root's first,
// read as the print system's client library reads them.
std::vector<std::string> DestinationOptionTexts(const std::string& printer);

// Whether the user may have chosen a default destination of their own: LPDEST or PRINTER is set,
// or an lpoptions file has a "Default" line. Without one the print system's default destination
// is the default printer.
bool MayHaveUserDefaultPrinter();

}  // namespace platform
