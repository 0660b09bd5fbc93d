// CCapabilityMapper: reads a printer's finishing capabilities (n-up, n-up direction, binding with
// its gutter, stapling, hole punching, secure print) and their defaults from its print
// capabilities and its default print ticket, and stores them in the printer's capability set.
// Each document is walked against a mapping template whose element texts name the targets; the
// printer definition selected for the printer's driver renames the template's features and
// translates the printer's option names. One mapper serves one printer's mapping.
#pragma once

#include <string>

#include "foundation/config/ParamSet.h"
#include "foundation/text/XNode.h"
#include "printers/tickets/PTDatabase.h"
#include "printers/tickets/PrintTicketDll.h"

class CPTWrapper;

// Feature bits of "AvailableCapabilities" (Int32 id 2).
constexpr int kCapSecurePrint = 0x1;
constexpr int kCapPunch = 0x4;
constexpr int kCapStaple = 0x8;
constexpr int kCapBind = 0x10;
constexpr int kCapNUp = 0x20;
constexpr int kCapStapleSheets = 0x80;
constexpr int kCapGutter = 0x100;
constexpr int kCapNUpDirection = 0x200;

class CCapabilityMapper {
 public:
  // `wrapper` (the process's provider binding) outlives the mapper; `dll` locates the database.
  explicit CCapabilityMapper(CPTWrapper& wrapper, CPrintTicketDll dll = CPrintTicketDll());

  // Fills `params`; false only without a printer name. Whatever cannot be had is left out.
  bool MapPrinter(const std::string& printer, Quorvane::QVAutolink::Protocol::CParamSet* params,
                  const std::string& customDatabase);
  void SelectPrinterDef(const std::string& printer, const std::string& customDatabase);
  // Parses both texts and walks them; false when either does not parse.
  bool Map(const std::string& document, const std::string& mapperTemplate,
           Quorvane::QVAutolink::Protocol::CParamSet* params);
  bool MapNode(const XNode& document, const XNode& mapperTemplate, Quorvane::QVAutolink::Protocol::CParamSet* params,
               int depth);
  // Stores one value; false for a value it logged as wrong, for the secure print and for unknown
  // targets.
  bool SetTarget(const std::string& target, const std::string& value,
                 Quorvane::QVAutolink::Protocol::CParamSet* params);
  // The capabilities need a gutter whose minimum is below its maximum; otherwise the gutter goes.
  static void CheckGutter(Quorvane::QVAutolink::Protocol::CParamSet* params);

 private:
  CPTWrapper& m_wrapper;
  CPrintTicketDll m_dll;
  CPTDatabase m_database;
};
