/*
 * Turns a printer's ticket information into two print-schema XML documents: the capabilities the
 * printer offers and a job ticket holding its defaults. Both documents use the same root
 * attributes and the same feature order: number-up with its presentation direction, then the three
 * finishing features, then the secure-print password parameter, then one feature per printer
 * option. A raw printer gets only the declaration and an empty root element. Finishing keywords
 * are sorted into the staple, punch and bind families by OptionOf. A finishing feature appears in
 * either document only when the supported keywords yield at least one option of its family.
 */
#include "standins/printticket/PrintSchemaWriter.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Namespace declarations and version put on each document's root; the ns0000 prefix marks the
// printer's own options and the password parameter.
const char kRootAttributes[] =
    " xmlns:psf=\"urn:quorvane:print-schema:framework\""
    " xmlns:psk=\"urn:quorvane:print-schema:keywords\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:ns0000=\"urn:quorvane:printer-options\" version=\"1\"";

// number-up-layout keywords and the presentation directions they stand for.
const std::pair<const char*, const char*> kDirections[] = {
    {"lrtb", "RightBottom"}, {"tblr", "BottomRight"}, {"rltb", "LeftBottom"}, {"tbrl", "BottomLeft"},
    {"lrbt", "RightTop"},    {"btlr", "TopRight"},    {"rlbt", "LeftTop"},    {"btrl", "TopLeft"},
};

// Finishings keywords that must match whole to give a staple option.
const std::pair<const char*, const char*> kStaples[] = {
    {"staple-top-left", "StapleTopLeft"},       {"staple-top-right", "StapleTopRight"},
    {"staple-bottom-left", "StapleBottomLeft"}, {"staple-bottom-right", "StapleBottomRight"},
    {"staple-dual-left", "StapleDualLeft"},     {"staple-dual-right", "StapleDualRight"},
    {"staple-dual-top", "StapleDualTop"},       {"staple-dual-bottom", "StapleDualBottom"},
    {"saddle-stitch", "SaddleStitch"},
};

// Whole bind keywords; keywords with a fold- or trim- prefix are turned into Fold and Trim before
// this table is searched.
const std::pair<const char*, const char*> kBindings[] = {
    {"bind-left", "BindLeft"},
    {"bind-top", "BindTop"},
    {"bind-right", "BindRight"},
    {"bind-bottom", "BindBottom"},
    {"booklet-maker", "Booklet"},
    {"edge-stitch-left", "EdgeStitchLeft"},
    {"edge-stitch-top", "EdgeStitchTop"},
    {"edge-stitch-right", "EdgeStitchRight"},
    {"edge-stitch-bottom", "EdgeStitchBottom"},
    {"fold", "Fold"},
    {"jog-offset", "JogOffset"},
    {"trim", "Trim"},
    {"bale", "Bale"},
};

enum class Family { Staple, Punch, Bind };

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The option of the family that a finishings keyword names; empty when it names none.
std::string OptionOf(Family family, const std::string& keyword) {
  switch (family) {
    case Family::Staple:
      for (const auto& [ipp, option] : kStaples) {
        if (keyword == ipp) return option;
      }
      return {};
    case Family::Punch:
      // Any keyword starting with punch- is sorted by its final edge word, so punch-dual-left
      // gives LeftEdge, while punch-triple without an edge word gives nothing.
      if (keyword.rfind("punch-", 0) != 0) return {};
      if (EndsWith(keyword, "-left")) return "LeftEdge";
      if (EndsWith(keyword, "-right")) return "RightEdge";
      if (EndsWith(keyword, "-top")) return "TopEdge";
      if (EndsWith(keyword, "-bottom")) return "BottomEdge";
      return {};
    case Family::Bind:
      // Prefixes are tested before the table, so fold-accordion gives Fold, while bare fold and
      // trim come from the table.
      if (keyword.rfind("fold-", 0) == 0) return "Fold";
      if (keyword.rfind("trim-", 0) == 0) return "Trim";
      for (const auto& [ipp, option] : kBindings) {
        if (keyword == ipp) return option;
      }
      return {};
  }
  return {};
}

// Options come in the order their keywords first produce them, each only once: punch-dual-left
// followed by punch-triple-left gives LeftEdge once.
std::vector<std::string> OptionsOf(Family family, const std::vector<std::string>& keywords) {
  std::vector<std::string> options;
  for (const std::string& keyword : keywords) {
    const std::string option = OptionOf(family, keyword);
    if (!option.empty() && std::find(options.begin(), options.end(), option) == options.end()) {
      options.push_back(option);
    }
  }
  return options;
}

// Replaces the five XML-special characters, so the result fits both attribute values and element
// text.
std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// A layout outside the eight keywords gives an empty direction, which the callers leave out.
std::string Direction(const std::string& layout) {
  for (const auto& [keyword, direction] : kDirections) {
    if (layout == keyword) return direction;
  }
  return {};
}

std::string Option(const std::string& name) { return "<psf:Option name=\"" + Escape(name) + "\"/>"; }

std::string PickOne() {
  return "<psf:Property name=\"psf:SelectionType\"><psf:Value xsi:type=\"xsd:QName\">psk:PickOne</psf:Value>"
         "</psf:Property>";
}

std::string PagesPerSheet(int count) {
  return "<psf:Option><psf:ScoredProperty name=\"psk:PagesPerSheet\"><psf:Value xsi:type=\"xsd:integer\">" +
         std::to_string(count) + "</psf:Value></psf:ScoredProperty></psf:Option>";
}

// Pairs a family with the feature it fills; offersNone lets the capabilities add a None option
// when the printer lists none.
struct FinishingFeature {
  Family family;
  const char* feature;
  bool offersNone;
};

constexpr FinishingFeature kFinishingFeatures[] = {
    {Family::Staple, "psk:JobStapleAllDocuments", true},
    {Family::Punch, "psk:JobHolePunch", true},
    {Family::Bind, "psk:JobBindAllDocuments", false},
};

bool Has(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Each document begins with an XML declaration and an opening root tag that carries
// kRootAttributes.
std::string Open(const char* root) { return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<") + root + kRootAttributes + ">\n"; }

}  // namespace

std::string WritePrintCapabilities(const platform::PrinterTicketInfo& info) {
  std::string doc = Open("psf:PrintCapabilities");
  if (!info.raw) {
    if (!info.numberUpSupported.empty()) {
      doc += "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\">" + PickOne();
      for (int count : info.numberUpSupported) {
        doc += PagesPerSheet(count);
      }
      // The direction feature is nested inside the number-up feature, and only when at least one
      // supported layout maps to a direction.
      std::string directions;
      for (const std::string& layout : info.layoutsSupported) {
        const std::string direction = Direction(layout);
        if (!direction.empty()) directions += Option("psk:" + direction);
      }
      if (!directions.empty()) {
        doc += "<psf:Feature name=\"psk:PresentationDirection\">" + PickOne() + directions + "</psf:Feature>";
      }
      doc += "</psf:Feature>\n";
    }
    for (const FinishingFeature& f : kFinishingFeatures) {
      const std::vector<std::string> options = OptionsOf(f.family, info.finishingsSupported);
      if (options.empty()) continue;
      doc += std::string("<psf:Feature name=\"") + f.feature + "\">" + PickOne();
      // None comes before the family's options, and only for staple and punch when the supported
      // list contains the none keyword.
      if (f.offersNone && Has(info.finishingsSupported, "none")) doc += Option("psk:None");
      for (const std::string& option : options) doc += Option("psk:" + option);
      doc += "</psf:Feature>\n";
    }
    // The supported password length becomes the parameter's maximum length; zero or less leaves
    // the parameter out.
    if (info.jobPasswordSupported > 0) {
      doc += "<psf:ParameterDef name=\"ns0000:JobSimpleSecurePrint\">"
             "<psf:Property name=\"psf:DataType\"><psf:Value xsi:type=\"xsd:QName\">xsd:string</psf:Value>"
             "</psf:Property><psf:Property name=\"psf:MaxLength\"><psf:Value xsi:type=\"xsd:integer\">" +
             std::to_string(info.jobPasswordSupported) +
             "</psf:Value></psf:Property><psf:Property name=\"psf:Mandatory\">"
             "<psf:Value xsi:type=\"xsd:QName\">psk:Optional</psf:Value></psf:Property></psf:ParameterDef>\n";
    }
    // Each printer option becomes a pick-one feature with one option per choice, in the order
    // given.
    for (const platform::PpdOptionInfo& option : info.options) {
      doc += "<psf:Feature name=\"ns0000:" + Escape(option.keyword) + "\">" + PickOne();
      for (const std::string& choice : option.choices) doc += Option("ns0000:" + choice);
      doc += "</psf:Feature>\n";
    }
  }
  return doc + "</psf:PrintCapabilities>\n";
}

std::string WriteJobTicket(const platform::PrinterTicketInfo& info) {
  std::string doc = Open("psf:PrintTicket");
  if (!info.raw) {
    if (!info.numberUpSupported.empty()) {
      // An empty layout default is taken as lrtb, which gives RightBottom, and an unknown layout
      // leaves the direction out; the page count is the stored default, not checked against the
      // supported list.
      std::string direction = Direction(info.layoutDefault.empty() ? "lrtb" : info.layoutDefault);
      doc += "<psf:Feature name=\"psk:JobNUpAllDocumentsContiguously\">" + PagesPerSheet(info.numberUpDefault);
      if (!direction.empty()) {
        doc += "<psf:Feature name=\"psk:PresentationDirection\">" + Option("psk:" + direction) + "</psf:Feature>";
      }
      doc += "</psf:Feature>\n";
    }
    for (const FinishingFeature& f : kFinishingFeatures) {
      if (OptionsOf(f.family, info.finishingsSupported).empty()) continue;
      // The ticket picks the family's first option in default order, or None when no default
      // belongs to the family: defaults punch-dual-top and staple-top-left give TopEdge for hole
      // punch and StapleTopLeft for stapling.
      const std::vector<std::string> chosen = OptionsOf(f.family, info.finishingsDefault);
      doc += std::string("<psf:Feature name=\"") + f.feature + "\">" +
             Option(chosen.empty() ? "psk:None" : "psk:" + chosen.front()) + "</psf:Feature>\n";
    }
    // The password is initialised only when the printer accepts one and a default exists.
    if (info.jobPasswordSupported > 0 && !info.jobPasswordDefault.empty()) {
      doc += "<psf:ParameterInit name=\"ns0000:JobSimpleSecurePrint\"><psf:Value xsi:type=\"xsd:string\">" +
             Escape(info.jobPasswordDefault) + "</psf:Value></psf:ParameterInit>\n";
    }
    // Each option's current choice becomes its selected option.
    for (const platform::PpdOptionInfo& option : info.options) {
      doc += "<psf:Feature name=\"ns0000:" + Escape(option.keyword) + "\">" + Option("ns0000:" + option.current) +
             "</psf:Feature>\n";
    }
  }
  return doc + "</psf:PrintTicket>\n";
}
