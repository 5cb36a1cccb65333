// Sorting changed on a running subscription, at every moment that matters, against a fresh
// subscription with the new settings on the same stepped market: from the change on, both hosts'
// copies hold the same rows with the same values, and every later event is the same.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "norvane/datastreaming.h"
#include "norvane/sim/market.h"

namespace Norvane::Data::DataStreaming {
namespace {

using namespace std::chrono_literals;

std::string narrow(const std::u16string& s) {
    return {s.begin(), s.end()};
}

// How a host subscribes: a chain or a list, sorted or not, fields per position or common ones.
struct Settings {
    bool sorted = false;
    std::u16string field;
    SortingDirection direction = SortingDirection::ASCENDING;
    std::int32_t window = -1;
};

enum class Form { Chain, List, PerPositionChain };

// One host: a channel, its copy kept from the records, and what it heard as text.
class Host {
  public:
    Host(Form form, const std::vector<std::u16string>& syms) : m_form(form), m_syms(syms) {}

    void subscribe(const Settings& settings) {
        m_channel.add_OnMultiChange([this](DataStreamChannel&, const MultiChangeEventArgs& e) {
            m_window.apply(e);
            m_heard << e << "\n";
            hook(Moment::InsideChange);
        });
        m_channel.add_OnMultiUpdate([this](DataStreamChannel&, const MultiUpdateEventArgs& e) {
            m_window.apply(e);
            m_heard << e << "\n";
            hook(Moment::InsideUpdate);
        });
        m_channel.add_OnStatus([this](DataStreamChannel&, const StatusEventArgs& e) {
            m_heard << "status " << narrow(e.Instrument.value_or(u"")) << "\n";
        });
        m_channel.add_OnChainStatus([this](DataStreamChannel&, const ChainStatusEventArgs& e) {
            m_heard << "chain " << static_cast<int>(e.Status) << "\n";
        });
        m_channel.set_UpdateRate(UpdateTickRate::FULL_TICK);
        const std::vector<FieldDescription> fields{FieldDescription(u"LAST"),
                                                   FieldDescription(u"BID")};
        if (m_form == Form::PerPositionChain) {
            m_channel.get_FieldsPerSym()->assign({fields, {FieldDescription(u"LAST")}});
            m_channel.set_RepetitionElements(2);
        } else {
            m_channel.get_Fields()->assign(fields.begin(), fields.end());
        }
        if (settings.sorted) {
            m_channel.set_SortedField(std::make_shared<FieldDescription>(settings.field));
            m_channel.set_SortDirection(settings.direction);
            m_channel.set_DisplayedInstruments(settings.window);
        }
        if (m_form == Form::List) {
            m_channel.get_Syms()->assign(m_syms.begin(), m_syms.end());
            // The copy starts with the first instruments of the list.
            const std::size_t n =
                settings.sorted && settings.window >= 0
                    ? std::min(m_syms.size(), static_cast<std::size_t>(settings.window))
                    : m_syms.size();
            m_window.reset(std::vector<std::u16string>(m_syms.begin(), m_syms.begin() + n));
        } else {
            m_channel.set_Sym(u"CHAIN.TECH");
        }
        ASSERT_TRUE(m_channel.Subscribe());
    }

    enum class Moment { None, InsideChange, InsideUpdate };
    // Calls change once, inside the next handler of the moment's kind.
    void changeInside(Moment moment, std::function<void()> change) {
        m_moment = moment;
        m_change = std::move(change);
    }
    bool changed() const { return !m_change; }

    DataStreamChannel& channel() { return m_channel; }
    const SortedWindow& window() const { return m_window; }
    // What was heard since the last call.
    std::string takeHeard() {
        std::string text = m_heard.str();
        m_heard.str({});
        return text;
    }

  private:
    void hook(Moment moment) {
        if (m_change && moment == m_moment) {
            auto change = std::move(m_change);
            m_change = nullptr;
            change();
        }
    }

    Form m_form;
    std::vector<std::u16string> m_syms;
    DataStreamChannel m_channel;
    SortedWindow m_window;
    std::ostringstream m_heard;
    Moment m_moment = Moment::None;
    std::function<void()> m_change;
};

// The rows of a copy with each field's display text, fields by name.
std::string describe(const SortedWindow& window) {
    std::ostringstream out;
    for (const SortedWindow::Row& row : window.rows()) {
        std::map<std::u16string, std::string> fields;
        for (const auto& [name, cell] : row.fields) {
            fields[name] = ToString(cell.value);
        }
        out << narrow(row.instrument);
        for (const auto& [name, text] : fields) {
            out << " " << narrow(name) << "=" << text;
        }
        out << "\n";
    }
    return out.str();
}

enum class When {
    RightAfterSubscribe,  // for a list, before the service has announced it
    InsideAChangeHandler,
    InsideAnUpdateHandler,
    WhilePaused,
    AfterChurn,
};

struct SwitchCase {
    Form form;
    Settings from;
    Settings to;  // not sorted: the sorting is reset
    When when;
};

const Settings kPlain{};
const Settings kLastAscending5{true, u"LAST", SortingDirection::ASCENDING, 5};
const Settings kBidDescending7{true, u"BID", SortingDirection::DESCENDING, 7};
const Settings kLastDescendingAll{true, u"LAST", SortingDirection::DESCENDING, -1};

class SortSwitch : public ::testing::TestWithParam<SwitchCase> {
  protected:
    static Sim::MarketConfig config() {
        Sim::MarketConfig c;
        c.mode = Sim::Mode::Stepped;
        c.seed = 23;
        c.churnInterval = 150ms;
        c.ticksPerSecond = 8;
        c.wideChainSize = 0;
        return c;
    }
    SortSwitch() : market(config()), scope(market) {
        const std::vector<std::string> names = market.instrumentNames();
        for (std::size_t i = 40; i < 64; ++i) {
            syms.emplace_back(names[i].begin(), names[i].end());
        }
    }

    void apply(Host& host, const Settings& to) {
        if (to.sorted) {
            host.channel().SetSortingAndFilter(FieldDescription(to.field), to.direction, to.window);
        } else {
            host.channel().ResetSortingAndFilter();
        }
    }

    Sim::SimulatedMarket market;
    Platforms::ScopedPlatform scope;
    std::vector<std::u16string> syms;
};

TEST_P(SortSwitch, TheSwitchedHostHoldsAndHearsWhatAFreshSubscriptionWould) {
    const SwitchCase& c = GetParam();
    // A per-position chain is never sorted: the fresh subscription is the same form unsorted.
    const Settings fresh = c.form == Form::PerPositionChain ? c.from : c.to;
    Host switched(c.form, syms);
    Host reference(c.form, syms);
    switched.subscribe(c.from);
    reference.subscribe(fresh);

    switch (c.when) {
        case When::RightAfterSubscribe:
            apply(switched, c.to);
            break;
        case When::InsideAChangeHandler:
        case When::InsideAnUpdateHandler: {
            // A list's order settles early; a chain's churn brings members back later.
            if (c.form != Form::List) {
                market.advance(1s);
            }
            switched.changeInside(c.when == When::InsideAChangeHandler ? Host::Moment::InsideChange
                                                                       : Host::Moment::InsideUpdate,
                                  [&] { apply(switched, c.to); });
            for (int step = 0; step < 80 && !switched.changed(); ++step) {
                market.advance(250ms);
            }
            ASSERT_TRUE(switched.changed()) << "no such handler ran";
            break;
        }
        case When::WhilePaused:
            market.advance(1s);
            switched.channel().Pause();
            reference.channel().Pause();
            market.advance(1s);
            apply(switched, c.to);
            switched.channel().Resume();
            reference.channel().Resume();
            break;
        case When::AfterChurn:
            market.advance(3s);
            apply(switched, c.to);
            break;
    }
    // The step in which the change was made may have been heard differently; from the next one
    // on, both hear the same.
    market.advance(250ms);
    // Nothing the host heard, in the step of the change included, misfits its copy: no record,
    // and no update of an instrument outside the window that the fresh host did not hear too (a
    // resumed market's images may still name a member it took out meanwhile).
    ASSERT_TRUE(switched.window().consistent());
    ASSERT_TRUE(reference.window().consistent());
    EXPECT_EQ(switched.window().updatesOutside(), reference.window().updatesOutside());
    EXPECT_EQ(describe(switched.window()), describe(reference.window()));
    switched.takeHeard();
    reference.takeHeard();
    for (int step = 0; step < 16; ++step) {
        market.advance(250ms);
        ASSERT_EQ(switched.takeHeard(), reference.takeHeard()) << "step " << step;
        ASSERT_EQ(describe(switched.window()), describe(reference.window())) << "step " << step;
    }
    EXPECT_TRUE(switched.window().consistent());
    EXPECT_GT(switched.window().size(), 0U);
}

std::vector<SwitchCase> cases() {
    struct FormRow {
        Form form;
        Settings from;
        Settings to;
    };
    const FormRow forms[] = {
        {Form::Chain, kLastAscending5, kBidDescending7},
        {Form::Chain, kLastAscending5, kPlain},
        {Form::Chain, kPlain, kBidDescending7},
        {Form::List, kLastAscending5, kBidDescending7},
        {Form::List, kLastDescendingAll, kPlain},
        {Form::List, kPlain, kLastAscending5},
        {Form::PerPositionChain, kPlain, kBidDescending7},
    };
    const When moments[] = {When::RightAfterSubscribe, When::InsideAChangeHandler,
                            When::InsideAnUpdateHandler, When::WhilePaused, When::AfterChurn};
    std::vector<SwitchCase> all;
    for (const FormRow& form : forms) {
        for (const When when : moments) {
            // A list's membership never changes: no change record arrives after the first.
            if (when == When::InsideAChangeHandler && form.form == Form::List &&
                !form.from.sorted) {
                continue;
            }
            all.push_back({form.form, form.from, form.to, when});
        }
    }
    return all;
}

std::string caseName(const SwitchCase& c) {
    std::string form = c.form == Form::Chain  ? "Chain"
                       : c.form == Form::List ? "List"
                                              : "PerPosition";
    form += c.from.sorted ? "Sorted" : "Plain";
    form += c.to.sorted ? (c.to.field == u"BID" ? "ToBid" : "ToLast") : "Reset";
    const char* when[] = {"RightAfterSubscribe", "InsideAChangeHandler", "InsideAnUpdateHandler",
                          "WhilePaused", "AfterChurn"};
    return form + when[static_cast<int>(c.when)];
}

void PrintTo(const SwitchCase& c, std::ostream* out) {
    *out << caseName(c);
}

INSTANTIATE_TEST_SUITE_P(Moments, SortSwitch, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return caseName(info.param); });

}  // namespace
}  // namespace Norvane::Data::DataStreaming
