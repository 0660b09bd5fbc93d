// Reads arbitrary bytes as the configuration archive of a remote settings tool, the way the
// client reads one that it is sent. What reads must write back and read again to the same items;
// nothing may be read beyond the bytes given. Read on in pieces as they arrive, the bytes must
// give what they give read whole.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "foundation/config/Configuration.h"
#include "foundation/archive/Archive.h"
#include "foundation/archive/ConfigurationArchive.h"
#include "foundation/archive/ConfigurationReader.h"
#include "printers/list/PrinterListArchive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // As a settings tool: read module versions are kept, not looked up in this process.
  CConfiguration::SetSettingsGuiMode(TRUE);
  CArchive in(std::string_view(reinterpret_cast<const char*>(data), size));
  CPrinterListArchive printers(nullptr);
  CConfiguration own;
  CConfigurationArchiveContext context{&printers, &own, FALSE};
  auto config = CConfiguration::Load(in, context);
  if (in.GetMark().pos > size || (config == nullptr) != in.Failed()) abort();

  // The same bytes in pieces of a size the first byte chooses.
  const std::size_t piece = size == 0 ? 1 : 1 + data[0] % 64;
  CPrinterListArchive piecePrinters(nullptr);
  CConfigurationReader reader(CConfigurationArchiveContext{&piecePrinters, &own, FALSE});
  CArchive pieces{std::string_view()};
  CConfigurationReader::Status status = CConfigurationReader::Status::Incomplete;
  std::size_t end = 0;
  do {
    end = std::min(size, end + piece);
    pieces.Extend(std::string_view(reinterpret_cast<const char*>(data), end));
    status = reader.Read(pieces);
  } while (status == CConfigurationReader::Status::Incomplete && end < size);
  const auto inPieces = reader.Take();
  if ((inPieces == nullptr) != (config == nullptr) || pieces.GetError() != in.GetError() ||
      (config != nullptr && (inPieces->m_nPort != config->m_nPort ||
                             inPieces->m_lstPrinterClasses != config->m_lstPrinterClasses ||
                             piecePrinters.Records().size() != printers.Records().size()))) {
    abort();
  }
  if (config == nullptr) return 0;

  // Without a list, the printers read are what is written back.
  CArchive out;
  config->Store(out, CConfigurationArchiveContext{&printers, nullptr, FALSE});
  CArchive second(out.Bytes());
  CPrinterListArchive secondPrinters(nullptr);
  auto copy = CConfiguration::Load(second, CConfigurationArchiveContext{&secondPrinters, &own, FALSE});
  if (copy == nullptr || copy->m_nPort != config->m_nPort || copy->m_lstPrinterClasses != config->m_lstPrinterClasses ||
      copy->m_strSelectedPrinter != config->m_strSelectedPrinter ||
      secondPrinters.Records().size() != printers.Records().size()) {
    abort();
  }
  return 0;
}
