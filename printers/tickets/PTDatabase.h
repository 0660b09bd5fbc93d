// CPTDatabase: the printer-definition database. Its text is every loaded source, custom ones in
// front: the file named by "CustomMapperFile", the XML file beside the print-ticket library
// (libRERaduzAdozud.xml), the library's own database. The definition for a driver is found by
// scanning the text (it is several documents joined, never parsed whole); the first one wins.
//
//   <qv:printerdef DriverName="Make Model">
//     <qv:replacer name="Feature:JobStapleAllDocuments">ns0000:StapleLocation</qv:replacer>
//     <qv:cap name="Staple">
//       <qv:enumreplacer name="Options:JobStapleAllDocuments">
//         <qv:enumvalue name="psk:StapleTopLeft">ns0000:TopLeft</qv:enumvalue>
//       </qv:enumreplacer>
//     </qv:cap>
//   </qv:printerdef>
#pragma once

#include <memory>
#include <string>

#include "foundation/text/XNode.h"

class CPrintTicketDll;
class CSearchData;

class CPTDatabase {
 public:
  CPTDatabase();
  virtual ~CPTDatabase() = default;

  void Clear();
  // Database text := the library's database, with the XML file beside the library in front.
  // Always TRUE: what cannot be read is left out (and logged).
  bool LoadFromDll(CPrintTicketDll& dll);
  // Puts the file's text in front of (or behind) the database text. An empty path is no failure.
  bool LoadCustomDb(const std::string& path, bool inFront);
  static bool ReadDbFile(const std::string& path, std::string& text);
  // Selects the first definition whose DriverName is the search data's driver name (both compared
  // without regard to case). FALSE when none matches or the matching one cannot be read.
  bool SelectPrinterDef(const CSearchData* search);

  std::string GetCapabilitiesMapper() const { return GetMapper(m_capabilitiesTemplate); }
  std::string GetTicketMapper() const { return GetMapper(m_ticketTemplate); }
  // The value translated through the selected definition's option names of the target's feature.
  std::string GetCapabilityReplacements(const std::string& target, const std::string& value,
                                        bool direction = true) const;

  // Replaces every occurrence of `old` (found without regard to case) by `replacement`; text that
  // a replacement inserted is not searched again. Returns the count.
  static int ReplaceInMapper(std::string& mapper, const std::string& old, const std::string& replacement);


 private:
  std::string GetMapper(const std::string& mapperTemplate) const;
  static void ApplyMapperDB(const XNode& element, std::string& mapper);

  std::string m_text;
  std::unique_ptr<XNode> m_selected;
  std::string m_capabilitiesTemplate;
  std::string m_ticketTemplate;
};
