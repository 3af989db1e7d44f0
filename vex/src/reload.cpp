/*
 * Posts a configuration reload to the media server and prints the outcome to standard output. An
 * error status is turned into an HttpError that the same function catches, so the caller sees
 * neither a result nor that exception.
 */
#include <iostream>
#include <vanta/kel/http.hpp>
#include <vanta/kel/vex/reload.hpp>
#include <vanta/kel/vex/reload_request.hpp>

namespace vanta::kel::vex {

http::Response send_reload_request(const NimbleApi& api) {
    http::Session session(api.host, api.port, {},
                          http::Timeouts{api.reload_timeout, api.reload_timeout}, api.max_body);
    // No body and no Content-Type: the media server only needs the request itself.
    return session.post(api.path + "/reload_config", "", "");
}

void reload_nimble_config(const NimbleApi& api) {
    try {
        auto res = send_reload_request(api);
        // A status outside 400 to 599 takes the success path, 302 as much as 200.
        if (res.status >= 400 && res.status <= 599) {
            throw http::HttpError(std::to_string(res.status) + " error for url: " + api.base() +
                                  "/reload_config");
        }
        std::cout << "Configuração do nimble recarregada com sucesso!" << std::endl;
    } catch (const http::HttpError& e) {
        std::cout << "Erro ao recarregar configuração: " << e.what() << std::endl;
    }
}

}  // namespace vanta::kel::vex
