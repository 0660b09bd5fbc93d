// CConfigurationReader: reads the archive of a configuration (ConfigurationArchive.h) step by
// step: the items up to the printers, each printer, each module, each printer class, the
// connection settings, the module versions and the last items. An archive that arrives in pieces
// is read once: a step that runs out of bytes is read again from its own start when the bytes it
// needed have come; the steps before it are not read again.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/archive/Archive.h"
#include "foundation/archive/ConfigurationArchive.h"

class CConfiguration;

class CConfigurationReader {
 public:
  enum class Status { Incomplete, Refused, Done };

  // Reads the configuration's object reference, then its items, into a new configuration.
  explicit CConfigurationReader(const CConfigurationArchiveContext& context);
  // Reads the items into `target`, a new object whose m_nVersion is the stored schema (its
  // object reference has been read).
  CConfigurationReader(CConfiguration& target, const CConfigurationArchiveContext& context);
  ~CConfigurationReader();

  // Reads on over `archive`, extended since the last call (CArchive::Extend). Incomplete: the
  // archive is truncated and more bytes may complete it; Refused: it is malformed (the archive
  // says why), now and for good.
  Status Read(CArchive& archive);
  // After Done: the configuration of the first constructor.
  std::unique_ptr<CConfiguration> Take();

 private:
  enum class Step { Object, Items, Printers, Modules, ClassCount, Classes, ConnInfo, ModVer, Tail, Done };

  bool ReadStep(CArchive& archive);
  bool ReadItems(CArchive& archive);
  bool ReadTail(CArchive& archive);
  // Past the printers and the modules once all of them are read (at once for none).
  void SkipFinishedLists();

  CConfigurationArchiveContext m_context;
  std::unique_ptr<CConfiguration> m_owned;
  CConfiguration* m_config = nullptr;
  Step m_step;
  CArchive::Mark m_mark;
  std::int32_t m_printers = 0;
  std::int32_t m_modules = 0;
  std::int32_t m_classes = 0;
  // Read so far of the current list (printers, modules or classes).
  std::int32_t m_done = 0;
};
