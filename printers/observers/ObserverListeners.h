// What the printer observers report, and to whom. A listener is always called without a lock of
// the observer that calls it.
#pragma once

#include <string>
#include <vector>

#include "platform/text/WinTypes.h"

struct ShortPrinterInfo {
  UINT id = 0;
  std::string name;
};

struct PrinterChangeInfo {
  UINT id = 0;
  std::string name;
  std::string newName;  // empty: not renamed
};

// A printer the print system has and the list does not: its name and its driver.
struct NewPrinterEntry {
  std::string name;
  std::string driver;
};

class CPrinterChangeListener {
 public:
  virtual ~CPrinterChangeListener() = default;
  // `newName` is null when the printer kept its name.
  virtual void PrinterChanged(UINT id, const char* name, const char* newName) = 0;
};

class CPrinterAddRemoveListener {
 public:
  virtual ~CPrinterAddRemoveListener() = default;
  virtual void Added() = 0;
  virtual void Removed() = 0;
};

class CPrinterAllListener : public CPrinterChangeListener, public CPrinterAddRemoveListener {};

class CPrinterObserverWorker;

// Told by an observer worker that can follow the print system no longer; the worker's thread
// ends after the call.
class CObserverWorkerFailureListener {
 public:
  virtual ~CObserverWorkerFailureListener() = default;
  virtual void WorkerFailed(CPrinterObserverWorker* worker) = 0;
};

// The printer list: exact reports of added, deleted and changed printers.
class CPrinterObserverListener : public CPrinterChangeListener {
 public:
  virtual void PrinterDeleted(const std::vector<ShortPrinterInfo>& deleted) = 0;
  virtual void PrinterAdded(const std::vector<NewPrinterEntry>& added) = 0;
  virtual void PrinterAddedAndDeleted(const std::vector<NewPrinterEntry>& added,
                                      const std::vector<ShortPrinterInfo>& deleted) = 0;
};

class CDefaultPrinterListener {
 public:
  virtual ~CDefaultPrinterListener() = default;
  virtual void DefaultPrinterChanged(const char* oldName, const char* newName) = 0;
};

class CPreferenceListener {
 public:
  virtual ~CPreferenceListener() = default;
  virtual void PrinterPreferenceChanged(const char* printerName) = 0;
};
