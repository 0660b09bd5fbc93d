/*
 * Reads and writes printer records as objects of the underlying archive.
 */
#include "printers/list/PrinterArchive.h"

#include <memory>

CPrinterInfo* CPrinterArchive::ReadPrinterInfoObject() {
  CArchive::ObjectRef ref;
  if (!m_archive.ReadObjectRef(CPrinterInfo::kClassName, ref)) {
    return nullptr;
  }
  // Only a new object is accepted; the archive is failed for anything else.
  if (ref.kind != CArchive::ObjectRef::New) {
    m_archive.Fail(ref.kind == CArchive::ObjectRef::Null ? "a NULL printer reference"
                                                         : "a repeated printer reference");
    return nullptr;
  }
  auto record = std::make_unique<CPrinterInfo>();
  if (!record->Load(*this, ref.schema)) {
    m_archive.Fail("a printer record of schema " + std::to_string(ref.schema) + " that cannot be read");
    return nullptr;
  }
  // On any failed step the unique_ptr frees the record; here ownership passes to the caller.
  return record.release();
}

void CPrinterArchive::WriteObject(CPrinterInfo& record) {
  m_archive.WriteNewObjectRef(CPrinterInfo::kClassName, CPrinterInfo::kSchema);
  record.Serialize(*this);
}
