// A client of a platform's realtime service itself, below the library: the base of the tests'
// and benchmarks' own clients, which override only what they listen to. Called on the service's
// delivery thread; subscribe() and withdraw() on the test's.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/accessors.h"
#include "core/market_core.h"
#include "zentmgr.h"

namespace Norvane::Testing {

class ServiceClient : public IVelaRealtimeClient {
  public:
    explicit ServiceClient(bool multi = false) : m_multi(multi) {}
    ~ServiceClient() override = default;
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    void update(const char16_t* /*instrument*/, ListPairFieldValueAccessor* /*fields*/) override {}
    void updateMulti(MapInstrumentToFieldValueAccessor* /*map*/) override {}
    void status(const char16_t* /*instrument*/, std::int32_t /*status*/) override {}
    void genericMessageError(std::int32_t /*code*/, const char16_t* /*text*/) override {}
    bool isSorting() override { return false; }
    void addInternalListSymsForSorting(IDSStringListAccessor* /*list*/) override {}
    IRealtimeAggregator* getRealtimeAggregator() override { return m_aggregator; }
    void setRealtimeAggregator(IRealtimeAggregator* aggregator) override {
        m_aggregator = aggregator;
    }
    void putActive(bool /*active*/) override {}
    bool isActive() override { return true; }
    bool isUpdateMultiSymMode() override { return m_multi; }
    void putUpdateMultiSymMode(bool multi) override { m_multi = multi; }

    // Registers at the service, active and in the client's mode, then subscribes the
    // instruments one by one, or all as one list.
    void subscribe(IVelaRealtime* service, const std::vector<std::u16string>& instruments,
                   std::vector<std::u16string> fields, bool asList = false) {
        if (m_aggregator == nullptr) {
            m_aggregator = service->addClient(this);
            m_aggregator->putActive(true);
            m_aggregator->putUpdateMultiSymMode(m_multi);
        }
        if (asList) {
            Platforms::detail::StringList list(&instruments);
            Platforms::detail::StringList fieldList(&fields);
            service->subscribeList(this, u"", u"", u"", &list, &fieldList);
            return;
        }
        for (const std::u16string& instrument : instruments) {
            Platforms::detail::StringList fieldList(&fields);
            service->subscribeSingle(this, u"", u"", u"", instrument.c_str(), &fieldList);
        }
    }
    // Withdraws from the service: no call reaches the client afterwards.
    void withdraw(IVelaRealtime* service) {
        service->removeClient(this);
        if (m_aggregator != nullptr) {
            m_aggregator->release();
            m_aggregator = nullptr;
        }
    }

  private:
    IRealtimeAggregator* m_aggregator = nullptr;
    bool m_multi;
};

// One instrument per call: the VOLUME texts it hears, in order. VOLUME grows with every trade of
// the simulated market, so each text names one tick.
class VolumeClient final : public ServiceClient {
  public:
    void update(const char16_t* instrument, ListPairFieldValueAccessor* fields) override {
        for (bool more = fields->moveFirst(); more; more = fields->moveNext()) {
            if (std::u16string(fields->getFieldName()) == u"VOLUME") {
                const std::lock_guard lock(mutex);
                heard[Platforms::detail::narrow(instrument)].push_back(
                    Platforms::detail::narrow(fields->getFormattedValue()));
            }
        }
    }
    void subscribe(IVelaRealtime* service, const std::vector<std::u16string>& instruments) {
        ServiceClient::subscribe(service, instruments, {u"VOLUME"});
    }

    std::mutex mutex;
    std::map<std::string, std::vector<std::string>> heard;
};

}  // namespace Norvane::Testing
