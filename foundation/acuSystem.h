#pragma once
// The application configuration: the program's XML file (FindProgramFile), loaded once into a field
// tree. The process instance (AppSystem) is created on first use, during single-threaded
// start-up, and lives until the process ends; lookups are serialised by the instance's own
// lock, so they may come from several threads.

#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>

#include "acuExport.h"
#include "utuFields.h"

namespace ovnet {

// A configuration lookup that named nothing.
class OVNET_API EacConfigException : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

class OVNET_API acSystem : public acObject {
 public:
  // Load the configuration file at path; a missing file gives an empty tree named "Config".
  // Raises the read error ("Cannot open file ...") or the XML reader's error.
  explicit acSystem(const std::string& path);
  acSystem(const acSystem&) = delete;
  acSystem& operator=(const acSystem&) = delete;

  // The text at a dotted path ("Application.Service.@ID"), empty for a null value; raises
  // EacConfigException when the path names nothing.
  std::string GetParam(std::string_view path);
  // Whether a dotted path names a field or attribute.
  bool ParamExists(std::string_view path) const;

  // Root of the configuration tree (the file's document element).
  const utField& Config() const { return config_; }
  // Path of the loaded file; empty when no file was found.
  const std::string& FileName() const { return fileName_; }
  // "Application.Service.@ID" at load time; empty when absent.
  const std::string& ServiceID() const { return serviceID_; }

 private:
  utField config_;
  std::string fileName_;
  std::string serviceID_;
  mutable std::mutex lock_;
};

// The process's configuration, loaded from FindProgramFile(ConfigFileNameFor(ProgramPath()))
// on the first call; when loading raises, the error passes on and no instance is kept.
OVNET_API acSystem& AppSystem();

// The configuration file of a program file: its directory, its name cut before the first
// occurrence of its extension, then ".config" (/d/a.exe.b.exe gives /d/a.config).
OVNET_API std::string ConfigFileNameFor(std::string_view programPath);

}  // namespace ovnet
