/*
 * Defines the two mapping templates that the capability mapper walks: the capabilities template
 * names the targets for what the printer offers, and the ticket template names those for its
 * defaults. Each element is written as <psf:Kind name="psk:Feature" in exactly this form, because
 * ApplyMapperDB renames features by a case-insensitive text search for that form; reformatting
 * these strings would stop a printer definition's renames from matching.
 */
#include "printers/tickets/MapperTemplates.h"

// Capability targets: SetTarget ORs each option's bit into an Int32, so repeated values of one
// target add up to a set of options. TStapleCapabilities carries the sheet capacity inside its
// option, and the gutter's minimum, maximum and default come from one ParameterDef.
const char* const kCapabilitiesTemplate =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<psf:PrintCapabilities>
  <psf:Feature name="psk:JobNUpAllDocumentsContiguously">
    <psf:Option>
      <psf:ScoredProperty name="psk:PagesPerSheet">
        <psf:Value>TNUpPossibilities</psf:Value>
      </psf:ScoredProperty>
    </psf:Option>
    <psf:Feature name="psk:PresentationDirection">
      <psf:Option attrname="name">TNUpDirection</psf:Option>
    </psf:Feature>
  </psf:Feature>
  <psf:Feature name="psk:JobBindAllDocuments">
    <psf:Option attrname="name">TBindCapabilities</psf:Option>
  </psf:Feature>
  <psf:ParameterDef name="psk:JobBindAllDocumentsGutter">
    <psf:Property name="psf:MinValue">
      <psf:Value>TBindMinGutter</psf:Value>
    </psf:Property>
    <psf:Property name="psf:MaxValue">
      <psf:Value>TBindMaxGutter</psf:Value>
    </psf:Property>
    <psf:Property name="psf:DefaultValue">
      <psf:Value>TBindGutter</psf:Value>
    </psf:Property>
  </psf:ParameterDef>
  <psf:Feature name="psk:JobStapleAllDocuments">
    <psf:Option attrname="name">TStapleCapabilities
      <psf:ScoredProperty name="psk:SheetCapacity">
        <psf:Value>TStapleSheetCapacity</psf:Value>
      </psf:ScoredProperty>
    </psf:Option>
  </psf:Feature>
  <psf:Feature name="psk:JobHolePunch">
    <psf:Option attrname="name">TPunchCapabilities</psf:Option>
  </psf:Feature>
  <psf:ParameterDef name="ns0000:JobSimpleSecurePrint">TSecurePrint</psf:ParameterDef>
  <psf:ParameterDef name="psk:JobQVSecurePrint">TSecurePrint</psf:ParameterDef>
</psf:PrintCapabilities>
)";

// Default targets: each stores a single row or number. Parameters appear here as ParameterInit
// rather than ParameterDef, which is why ApplyMapperDB renames both forms. The first secure print
// entry lacks the psk: prefix that renames search for.
const char* const kTicketTemplate =
    R"(<?xml version="1.0" encoding="UTF-8"?>
<psf:PrintTicket>
  <psf:Feature name="psk:JobNUpAllDocumentsContiguously">
    <psf:Option>
      <psf:ScoredProperty name="psk:PagesPerSheet">
        <psf:Value>TNUpDefault</psf:Value>
      </psf:ScoredProperty>
    </psf:Option>
    <psf:Feature name="psk:PresentationDirection">
      <psf:Option attrname="name">TNUpDirDefault</psf:Option>
    </psf:Feature>
  </psf:Feature>
  <psf:Feature name="psk:JobBindAllDocuments">
    <psf:Option attrname="name">TBindDefault
      <psf:ScoredProperty name="psk:BindingGutter">
        <psf:Value>TBindGutter</psf:Value>
      </psf:ScoredProperty>
    </psf:Option>
  </psf:Feature>
  <psf:ParameterInit name="psk:JobBindAllDocumentsGutter">
    <psf:Value>TBindGutter</psf:Value>
  </psf:ParameterInit>
  <psf:Feature name="psk:JobStapleAllDocuments">
    <psf:Option attrname="name">TStapleDefault
      <psf:ScoredProperty name="psk:SheetCapacity">
        <psf:Value>TStapleSheets</psf:Value>
      </psf:ScoredProperty>
    </psf:Option>
  </psf:Feature>
  <psf:Feature name="psk:JobHolePunch">
    <psf:Option attrname="name">TPunchDefault</psf:Option>
  </psf:Feature>
  <psf:ParameterInit name="ns0000:JobSimpleSecurePrint">
    <psf:Value xsi:type="xsd:string">TSecurePrint</psf:Value>
  </psf:ParameterInit>
  <psf:ParameterInit name="psk:JobQVSecurePrint">
    <psf:Value xsi:type="xsd:string">TSecurePrint</psf:Value>
  </psf:ParameterInit>
</psf:PrintTicket>
)";
