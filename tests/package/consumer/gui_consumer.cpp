// A Qt host of the installed package: the window model over a sorted chain on the simulated
// market, for a second of the Qt loop; prints the rows it holds.
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "norvane/datastreaming.h"
#include "norvane/gui/window_model.h"
#include "norvane/sim/market.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Norvane::Sim::SimulatedMarket market;
    Norvane::Sim::ScopedPlatform active(market);
    namespace DS = Norvane::Data::DataStreaming;
    auto channel = std::make_shared<DS::DataStreamChannel>();
    channel->set_Sym(u"CHAIN.MAJORS");
    channel->get_Fields()->emplace_back(u"LAST");
    channel->set_SortedField(std::make_shared<DS::FieldDescription>(u"LAST"));
    channel->set_DisplayedInstruments(5);
    Norvane::Gui::WindowModel model;
    if (!model.subscribe(channel)) {
        return 1;
    }
    QTimer::singleShot(1500, &app, &QCoreApplication::quit);
    QCoreApplication::exec();
    std::printf("rows %d first %s LAST=%s\n", model.rowCount(),
                qPrintable(model.index(0, 0).data().toString()),
                qPrintable(model.index(0, 1).data().toString()));
    return model.rowCount() == 5 ? 0 : 1;
}
