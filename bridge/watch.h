// The service's declaration watch, feeding a bridge.
#pragma once

#include <glib.h>

#include <memory>

#include "bridge.h"

namespace wymqtt {

class Watch {
 public:
  // Starts watching every declaration, and the events that pass the
  // configured filter; NULL with an error when the service refuses.
  static std::unique_ptr<Watch> start(Bridge &bridge, const Config &config, GError **error);
  // Nothing reaches the bridge once this returns.
  ~Watch();

  struct Impl;
  explicit Watch(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace wymqtt
