// Links the network platform from the installed package: reads settings from a file of them and
// checks a listen address, with no server needed.
#include <norvane/nats/deployment.h>
#include <norvane/nats/platform.h>

#include <cstdio>
#include <fstream>
#include <iostream>

int main() {
    const char* path = "nats_consumer.env";
    std::ofstream(path) << "NORVANE_NATS_URL=tls://md.example:4222\nNORVANE_NATS_USER=viewer\n";
    const Norvane::Nats::NatsSettings settings = Norvane::Nats::NatsSettings::fromEnvFile(path, {});
    std::remove(path);
    const Norvane::Nats::DeploymentRequest request =
        Norvane::Nats::parseListen("md.example:4222", {});
    std::cout << "nats: " << settings.servers.front() << " " << settings.user << " " << request.host
              << ":" << request.port << "\n";
    return settings.user == "viewer" && request.port == 4222 ? 0 : 1;
}
