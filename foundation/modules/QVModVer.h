// CQVModVer: which client is running and the versions of its companion libraries, carried as the
// "ClientInfo" XML text.
#pragma once

#include <string>
#include <vector>

#include "foundation/modules/ModuleVersion.h"

class CArchive;
class XNode;

// Client specifier bits.
constexpr int CLIENTSPEC_TCPIP = 0x01;
constexpr int CLIENTSPEC_SERVICE = 0x02;
constexpr int CLIENTSPEC_VCHANNEL = 0x04;
constexpr int CLIENTSPEC_ICA = 0x08;
constexpr int CLIENTSPEC_RDP = 0x10;
constexpr int CLIENTSPEC_VMWARE = 0x20;

// Client kinds.
constexpr int CLIENTKIND_NONE = 0;
constexpr int CLIENTKIND_JAVA = 1;
constexpr int CLIENTKIND_CE = 2;
constexpr int CLIENTKIND_WINDOWS = 3;

// The print-ticket library.
constexpr const char* PRINT_TICKET_LIBRARY = "libRERaduzAdozud.so";
// The name under which the library's version is shown, here and on a remote settings GUI.
constexpr const char* PRINT_TICKET_DISPLAY_NAME = "RERaduzAdozud.dll";

class CQVModVer {
 public:
  static constexpr int kSchema = 8;
  static constexpr const char* kClassName = "CQVModVer";

  CQVModVer() = default;
  CQVModVer(const CQVModVer&) = default;
  CQVModVer& operator=(const CQVModVer&) = default;
  virtual ~CQVModVer() = default;

  void Clear();
  // The specifier of the service program or the desktop program (see SetBuildSpecifier).
  void SetClientSpecifier();
  // The in-process library's specifier: 4, with the bits of the channel plug-ins its host has
  // loaded (DetectHostModules).
  void SetDllClientSpecifier();
  // ORs in 0x08, 0x10 or 0x20 for each of libQVClnICA.so, libQVClnRDP.so and libQVClnVM.so (names
  // compared ignoring case) among the process's modules, or among `modules` (their paths).
  void DetectHostModules();
  void DetectHostModules(const std::vector<std::string>& modules);
  // Fills the record from the running process; the specifier by the form of the running build.
  void Refresh();

  void ToXml(std::string& out) const;
  BOOL FromXml(const XNode* node);
  BOOL FromXmlText(const std::string& text);
  // Writes or reads the "ClientInfo" text; a text that does not parse leaves the record empty.
  bool Serialize(CArchive& archive);

  std::string GetViewerDescription() const;
  std::string GetPrintTicketDescription() const;
  std::string GetClientKindName() const;
  std::string GetDescription() const;

  // Process-wide inputs of Refresh: the build's specifier (3 unless a build sets its own) and the
  // renderer module the application has loaded (nullptr when none).
  static void SetBuildSpecifier(int specifier);
  static void SetRendererModule(HMODULE renderer);
  // Forgets `renderer` when it is the module recorded (its owner unloads it next).
  static void ForgetRendererModule(HMODULE renderer);
  // Reads the print-ticket library's file version in two halves (major << 16 | minor,
  // build << 16 | revision); false when it cannot. The application sets the print-ticket
  // library's own; without one the record names no print-ticket version.
  using PrintTicketVersionReader = bool (*)(DWORD& ms, DWORD& ls);
  static void SetPrintTicketVersionReader(PrintTicketVersionReader reader);

  std::string m_strClientVersion;
  std::string m_strViewerVersion;
  std::string m_strXpsViewerVersion;
  std::string m_strPrintTicketVersion;
  std::string m_strViewerLabel;
  std::string m_strXpsViewerLabel;
  int m_nClientKind = CLIENTKIND_NONE;
  int m_nClientSpecifier = 0;
};
