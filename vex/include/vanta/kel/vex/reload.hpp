// The reload call: asks the media server to re-read its rules file as it is on disk.
#pragma once

#include <type_traits>
#include <vanta/kel/vex/constants.hpp>

namespace vanta::kel::vex {

// POST <api>/reload_config without body or headers of our own. Prints
// "Configuração do nimble recarregada com sucesso!" on standard output, or
// "Erro ao recarregar configuração: <error>" when the request fails, times out or is
// answered with a status from 400 to 599; then returns normally. Sent once, no retry.
void reload_nimble_config(const NimbleApi& api = {});

// The command line hands over its parsed arguments; they are ignored.
template <typename... Ignored>
requires(sizeof...(Ignored) > 0 &&
         !(sizeof...(Ignored) == 1 && (std::is_convertible_v<const Ignored&, const NimbleApi&> &&
                                       ...))) void reload_nimble_config(const Ignored&...) {
    reload_nimble_config(NimbleApi{});
}

}  // namespace vanta::kel::vex
