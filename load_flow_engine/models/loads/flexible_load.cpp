/*
 * Validates the per-phase flexible parameters a flexible load takes over, returning the list
 * unchanged when it passes.
 */
#include "models/loads/flexible_load.hpp"

#include <algorithm>

std::vector<FlexibleParameter*> checked_parameters(std::vector<FlexibleParameter*> parameters,
                                                   int needed) {
  check_array(parameters.data(), static_cast<int>(parameters.size()), needed, "flexible parameters");
  // Each phase's power calls through its pointer, so one null entry is refused here.
  if (std::find(parameters.begin(), parameters.end(), nullptr) != parameters.end())
    throw std::invalid_argument("flexible parameters: a null parameter");
  return parameters;
}
