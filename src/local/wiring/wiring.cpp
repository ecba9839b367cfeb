#include "local/wiring/wiring.hpp"

#include "local/services.hpp"

namespace local {

void wire_services() {
  Services s;
  // One line per slot; a slot left empty answers "internal_error: … is not available in this build".
  install_services(std::move(s));
}

}  // namespace local
