#include "acuSystem.h"

#include <memory>

#include "acuPlatform.h"
#include "acuText.h"

namespace ovnet {

namespace {
constexpr std::string_view kServiceIDPath = "Application.Service.@ID";
}  // namespace

acSystem::acSystem(const std::string& path) {
  if (!FileExists(path)) {
    config_.SetName("Config");
    return;
  }
  fileName_ = path;
  // A file users write: UTF-8 (with or without a mark) is taken into Windows-1252.
  config_.LoadXML(DecodeUserFile(ReadFileBytes(path)), true);
  if (ParamExists(kServiceIDPath)) serviceID_ = GetParam(kServiceIDPath);
}

std::string acSystem::GetParam(std::string_view path) {
  std::lock_guard<std::mutex> guard(lock_);
  const utValue* v = config_.FindPath(path, false);
  if (v == nullptr) {
    std::string m = "O par\xE2metro de configura\xE7\xE3o \"";
    m += path;
    m += "\" n\xE3o foi encontrado no arquivo \"";
    m += fileName_;
    m += "\".";
    throw EacConfigException(m);
  }
  return v->AsText();
}

bool acSystem::ParamExists(std::string_view path) const {
  std::lock_guard<std::mutex> guard(lock_);
  return config_.PathExists(path);
}

std::string ConfigFileNameFor(std::string_view programPath) {
  std::string name = ExtractFileName(programPath);
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) {
    // The cut happens at the first occurrence of the extension, which may be earlier.
    name.resize(name.find(std::string_view(name).substr(dot)));
  }
  return ExtractFilePath(programPath) + name + ".config";
}

acSystem& AppSystem() {
  // Created during single-threaded start-up; a failed load keeps no instance.
  static std::unique_ptr<acSystem> instance;
  if (!instance)
    instance = std::make_unique<acSystem>(FindProgramFile(ConfigFileNameFor(ProgramPath())));
  return *instance;
}

}  // namespace ovnet
