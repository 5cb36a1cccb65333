// The Qt window model on a stepped market: its rows and cells are those of a SortedWindow kept by
// a handler of the host's own on the same channel, its row signals replay the change records
// (a copy kept from the signals alone ends equal), a selection follows its row through a re-sort,
// Qt's model tester finds nothing through churn, and the model may go inside a dispatch.
#include <QAbstractItemModelTester>
#include <QDate>
#include <QItemSelectionModel>
#include <QSignalSpy>
#include <QTime>
#include <QtTest>
#include <map>
#include <memory>

#include "norvane/datastreaming.h"
#include "norvane/gui/window_model.h"
#include "norvane/sim/market.h"

namespace DS = Norvane::Data::DataStreaming;
using Norvane::Gui::WindowModel;
using namespace std::chrono_literals;

namespace {

QString qtext(const std::u16string& s) {
    return QString::fromStdU16String(s);
}

// A copy of the rows kept from the model's signals alone, as a view keeps its own.
class SignalMirror : public QObject {
  public:
    // Existing rows are not read here, so the mirror has to be made while the model is still
    // empty, or a reset has to follow. Each connection has the mirror as its context object and
    // ends with it.
    explicit SignalMirror(QAbstractItemModel& model) : m_model(model) {
        connect(&model, &QAbstractItemModel::rowsInserted, this,
                [this](const QModelIndex&, int first, int last) {
                    // rowsInserted comes after the rows are in the model, so their names can be
                    // read. Going upwards keeps the indices right: for rows 2 to 3, the second
                    // insertion at 3 lands just after the first.
                    for (int row = first; row <= last; ++row) {
                        rows.insert(row, name(row));
                    }
                    ++inserts;
                });
        connect(&model, &QAbstractItemModel::rowsRemoved, this,
                [this](const QModelIndex&, int first, int last) {
                    // The rows have already left the model when this signal comes, so only the
                    // copy's own indices are used.
                    rows.remove(first, last - first + 1);
                    ++removes;
                });
        connect(&model, &QAbstractItemModel::rowsMoved, this,
                [this](const QModelIndex&, int first, int last, const QModelIndex&, int to) {
                    QStringList moved = rows.mid(first, last - first + 1);
                    rows.remove(first, last - first + 1);
                    // Qt gives the destination as an index from before the move, so a move
                    // downwards has to subtract the rows just taken out. With A B C D, moving row
                    // 1 to 3 leaves A C D, and at = 3 - 1 = 2 gives A C B D. A move upwards uses
                    // the index unchanged.
                    const int at = to > first ? to - (last - first + 1) : to;
                    for (int j = 0; j < moved.size(); ++j) {
                        rows.insert(at + j, moved[j]);
                    }
                    ++moves;
                });
        connect(&model, &QAbstractItemModel::dataChanged, this,
                [this](const QModelIndex& topLeft, const QModelIndex& bottomRight) {
                    // Names are in column 0 only; a change that starts in a later column cannot
                    // alter the copy.
                    if (topLeft.column() == 0) {
                        for (int row = topLeft.row(); row <= bottomRight.row(); ++row) {
                            rows[row] = name(row);
                        }
                    }
                });
        connect(&model, &QAbstractItemModel::modelReset, this, [this] {
            reread();
            ++resets;
        });
        // The handler gets no old and new positions with this signal, so the whole copy is read
        // again.
        connect(&model, &QAbstractItemModel::layoutChanged, this, [this] {
            reread();
            ++layouts;
        });
    }
    QStringList rows;
    // Counted by kind, so that a test can tell how the model announced a change and not only that
    // the rows ended up right.
    int inserts = 0, removes = 0, moves = 0, resets = 0, layouts = 0;

  private:
    QString name(int row) const { return m_model.index(row, 0).data().toString(); }
    void reread() {
        rows.clear();
        for (int row = 0; row < m_model.rowCount(); ++row) {
            rows.append(name(row));
        }
    }
    QAbstractItemModel& m_model;
};

}  // namespace

// Qt Test runs each private slot as a test, with init() before it and cleanup() after it. The
// host's handlers on m_channel feed m_reference, m_statuses and m_records directly from the
// events, the model under test builds its rows from the same channel, and compare() sets the two
// against each other after advance() has let both catch up.
class WindowModelTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<Norvane::Sim::SimulatedMarket> m_market;
    std::unique_ptr<Norvane::Sim::ScopedPlatform> m_active;
    std::shared_ptr<DS::DataStreamChannel> m_channel;
    // What the host's own handlers heard on the same channel.
    DS::SortedWindow m_reference;
    // Holds the latest status per instrument; a name not in it has had none so far.
    std::map<std::u16string, DS::SymStatus> m_statuses;
    std::map<DS::ActionType, int> m_records;

    // A sorted chain of 50 members (the window as given), five fields of five kinds.
    std::shared_ptr<DS::DataStreamChannel> sortedChain(std::int32_t window, const char16_t* field,
                                                       DS::SortingDirection direction) {
        auto channel = std::make_shared<DS::DataStreamChannel>();
        channel->set_Sym(u"CHAIN.MAJORS");
        // The order fixes the columns: the instrument's name is column 0, so LAST is column 1 and
        // VOLUME column 2, and the six fields make seven columns in all.
        for (const char16_t* name :
             {u"LAST", u"VOLUME", u"TRDDATE", u"TRDTIME", u"NAME", u"PCTCHNG"}) {
            channel->get_Fields()->emplace_back(name);
        }
        channel->set_SortedField(std::make_shared<DS::FieldDescription>(field));
        channel->set_SortDirection(direction);
        channel->set_DisplayedInstruments(window);
        channel->set_UpdateRate(DS::UpdateTickRate::FULL_TICK);
        // The host's handlers go on before any subscription opens, so the reference hears the very
        // first records.
        listenAsHost(*channel);
        return channel;
    }

    void listenAsHost(DS::DataStreamChannel& channel) {
        channel.add_OnMultiChange(
            [this](DS::DataStreamChannel&, const DS::MultiChangeEventArgs& e) {
                m_reference.apply(e);
                // Tallied by action, to be set against the number of row signals the model gave.
                for (const DS::ChangeItem& item : *e.MultiChangeList) {
                    ++m_records[item.Action];
                }
            });
        channel.add_OnMultiUpdate(
            [this](DS::DataStreamChannel&, const DS::MultiUpdateEventArgs& e) {
                m_reference.apply(e);
            });
        channel.add_OnStatus([this](DS::DataStreamChannel&, const DS::StatusEventArgs& e) {
            m_statuses[e.Instrument.value_or(u"")] = e.Status;
        });
    }

    // Moves the market on and lets the event loop run the model's dispatches until nothing waits.
    void advance(std::chrono::milliseconds duration) {
        // The market steps first, then the macro keeps the event loop turning until the channel's
        // queue is empty, for at most 30 seconds. A null queue leaves nothing to wait for. On a
        // timeout the macro returns from this helper only; the calling test goes on, already
        // marked as failed.
        m_market->advance(duration);
        const auto& queue = m_channel->get_EventQueue();
        QTRY_VERIFY_WITH_TIMEOUT(queue == nullptr || queue->stats().waiting == 0, 30000);
    }

    // The model's rows and cells are the reference's.
    void compare(const WindowModel& model) {
        // Comes first because a mismatch returns at once, which keeps the row index below within
        // the reference's rows.
        QCOMPARE(model.rowCount(), static_cast<int>(m_reference.size()));
        for (int row = 0; row < model.rowCount(); ++row) {
            const DS::SortedWindow::Row& want = m_reference.rows()[static_cast<std::size_t>(row)];
            QCOMPARE(model.index(row, 0).data().toString(), qtext(want.instrument));
            const auto status = m_statuses.find(want.instrument);
            // An instrument without a status must give an invalid QVariant, not a string.
            QCOMPARE(model.index(row, 0).data(Norvane::Gui::StatusRole),
                     status == m_statuses.end()
                         ? QVariant()
                         : QVariant(QString::fromStdString(DS::ToString(status->second))));
            for (int column = 1; column < model.columnCount(); ++column) {
                // Null when the reference holds no value for this field in this row; the model
                // then has to show empty text and a tick of 0.
                const DS::SortedWindow::Cell* cell =
                    want.field(model.fieldAt(column).toStdU16String());
                const QModelIndex at = model.index(row, column);
                QCOMPARE(at.data().toString(),
                         cell ? qtext(cell->value.FormattedValue.value_or(u"")) : QString());
                // The expected role value is 1 for up, -1 for down, and 0 both for a missing cell
                // and for any other tick.
                const int tick = cell == nullptr                          ? 0
                                 : cell->tick == DS::TickValue::TICK_UP   ? 1
                                 : cell->tick == DS::TickValue::TICK_DOWN ? -1
                                                                          : 0;
                QCOMPARE(at.data(Norvane::Gui::TickRole).toInt(), tick);
            }
        }
    }

  private slots:
    void init() {
        Norvane::Sim::MarketConfig config;
        config.mode = Norvane::Sim::Mode::Stepped;
        // A fixed seed with a stepped clock is meant to give the same ticks on each run.
        config.seed = 7;
        config.ticksPerSecond = 40;
        m_market = std::make_unique<Norvane::Sim::SimulatedMarket>(config);
        // Made after the market it refers to, and given up before it in cleanup().
        m_active = std::make_unique<Norvane::Sim::ScopedPlatform>(*m_market);
        m_reference.reset();
        m_statuses.clear();
        m_records.clear();
    }
    void cleanup() {
        // The channel is disposed of while the platform and market still exist. It is null if a
        // test ended before making one.
        if (m_channel != nullptr) {
            m_channel->Dispose();
        }
        m_channel.reset();
        m_active.reset();
        m_market.reset();
    }

    void rowsCellsTicksAndStatusesAreThoseOfTheHostsOwnCopy() {
        WindowModel model;
        // Attached while the model is still empty, so it checks every signal from the subscription
        // on.
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        SignalMirror mirror(model);
        m_channel = sortedChain(10, u"PCTCHNG", DS::SortingDirection::DESCENDING);
        QVERIFY(model.subscribe(m_channel));
        QCOMPARE(model.columnCount(), 7);
        QCOMPARE(model.headerData(2, Qt::Horizontal).toString(), QStringLiteral("VOLUME"));
        // Taken after subscribe(), which is free to reset the model; from here on, changes must
        // come as row and layout signals.
        const int resetsAtStart = mirror.resets;
        // 30 steps of 200 ms, 6 seconds of market time. In each the model is compared with the
        // reference and the mirror with the same reference, which tells a wrong row from a wrong
        // signal.
        for (int step = 0; step < 30; ++step) {
            advance(200ms);
            compare(model);
            QStringList want;
            for (const std::u16string& name : m_reference.instruments()) {
                want.append(qtext(name));
            }
            QCOMPARE(mirror.rows, want);
        }
        QVERIFY(m_reference.consistent());
        // Each addition and removal a row signal of its own; reorderings as layout changes.
        QCOMPARE(mirror.inserts, m_records[DS::ActionType::ADD_ITEM]);
        QCOMPARE(mirror.removes, m_records[DS::ActionType::REMOVE_ITEM]);
        QVERIFY(m_records[DS::ActionType::CHANGE_ITEM] > 10);  // the window did move
        QVERIFY(mirror.layouts > 0);
        QCOMPARE(mirror.resets, resetsAtStart);
        QCOMPARE(model.rowCount(), 10);
    }

    void rawValuesHaveTheirKindsTypes() {
        WindowModel model;
        m_channel = sortedChain(5, u"LAST", DS::SortingDirection::ASCENDING);
        QVERIFY(model.subscribe(m_channel));
        advance(1000ms);
        QCOMPARE(model.rowCount(), 5);
        // Finds the column by the field's name, so these checks do not depend on the order of the
        // fields.
        const auto raw = [&](const char* field) {
            return model.index(0, model.columnOf(QString::fromLatin1(field)))
                .data(Norvane::Gui::RawValueRole);
        };
        QCOMPARE(raw("LAST").typeId(), QMetaType::Double);
        QCOMPARE(raw("VOLUME").typeId(), QMetaType::LongLong);
        QCOMPARE(raw("TRDDATE").typeId(), QMetaType::QDate);
        QCOMPARE(raw("TRDTIME").typeId(), QMetaType::QTime);
        QCOMPARE(raw("NAME").typeId(), QMetaType::QString);
        // The name column has no typed value behind it, so its raw value has to read the same as
        // the text shown.
        QCOMPARE(model.index(0, 0).data(Norvane::Gui::RawValueRole).toString(),
                 model.index(0, 0).data().toString());
    }

    void aSelectionFollowsItsRowThroughAReSort() {
        WindowModel model;
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // A window of -1 shows the whole chain, so the re-sort can move a row but never push it
        // out of view.
        m_channel = sortedChain(-1, u"PCTCHNG", DS::SortingDirection::DESCENDING);
        QVERIFY(model.subscribe(m_channel));
        advance(1000ms);
        QCOMPARE(model.rowCount(), 50);
        // The instrument of the highest price: last once sorted by price, and not last now.
        const int lastColumn = model.columnOf(QStringLiteral("LAST"));
        int highest = 0;
        for (int row = 1; row < model.rowCount(); ++row) {
            if (model.index(row, lastColumn).data(Norvane::Gui::RawValueRole).toDouble() >
                model.index(highest, lastColumn).data(Norvane::Gui::RawValueRole).toDouble()) {
                highest = row;
            }
        }
        // If the row were last already, the sort would not move it and the checks below would pass
        // without proving anything.
        QVERIFY(highest != model.rowCount() - 1);
        QItemSelectionModel selection(&model);
        const QString chosen = model.index(highest, 0).data().toString();
        // The whole row has to be selected, since selectedRows() returns only rows selected in all
        // their columns.
        selection.select(model.index(highest, 0),
                         QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
        // NoUpdate moves the current index and leaves the selection alone. Its column is not 0, so
        // the test also sees whether the column survives the re-sort.
        selection.setCurrentIndex(model.index(highest, lastColumn), QItemSelectionModel::NoUpdate);
        // A reset would clear the selection. The spy starts after subscribe(), so a reset made by
        // the subscription itself is not counted.
        QSignalSpy resets(&model, &QAbstractItemModel::modelReset);

        model.sort(lastColumn, Qt::AscendingOrder);
        // Brings in the re-sorted window without moving market time, so the prices stay those by
        // which the highest row was chosen.
        advance(0ms);
        compare(model);
        QCOMPARE(resets.count(), 0);
        const QModelIndexList selected = selection.selectedRows();
        QCOMPARE(selected.size(), 1);
        QCOMPARE(selected.front().data().toString(), chosen);
        // Ascending order puts the highest price at the bottom, row 49 of 50.
        QCOMPARE(selected.front().row(), model.rowCount() - 1);
        QCOMPARE(selection.currentIndex().row(), model.rowCount() - 1);
        QCOMPARE(selection.currentIndex().column(), lastColumn);
        // In order of LAST now.
        for (int row = 1; row < model.rowCount(); ++row) {
            // Column 1 is LAST, the first field requested. Equal neighbours are allowed.
            QVERIFY(model.index(row - 1, 1).data(Norvane::Gui::RawValueRole).toDouble() <=
                    model.index(row, 1).data(Norvane::Gui::RawValueRole).toDouble());
        }
    }

    void aListStartsWithItsFirstInstrumentsAndStaysInStepThroughChurnAndSorting() {
        WindowModel model;
        QAbstractItemModelTester tester(&model,
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        SignalMirror mirror(model);
        auto channel = std::make_shared<DS::DataStreamChannel>();
        std::vector<std::u16string> first;
        // The whole chain goes in as a plain list, while first keeps only as many names as the
        // window displays.
        for (const std::u16string& member : m_market->chainMembers("CHAIN.MAJORS")) {
            channel->get_Syms()->emplace_back(member);
            if (first.size() < 8) {
                first.push_back(member);
            }
        }
        channel->get_Fields()->emplace_back(u"LAST");
        channel->get_Fields()->emplace_back(u"BID");
        channel->set_SortedField(std::make_shared<DS::FieldDescription>(u"BID"));
        channel->set_SortDirection(DS::SortingDirection::ASCENDING);
        channel->set_DisplayedInstruments(8);
        channel->set_UpdateRate(DS::UpdateTickRate::FULL_TICK);
        listenAsHost(*channel);
        // A list's window begins with its first instruments already in place, and the records that
        // follow are changes to those rows. The reference needs the same eight to start from, or
        // it would apply them to an empty window.
        m_reference.reset(first);
        m_channel = channel;
        QVERIFY(model.subscribe(channel));
        // Checked before any event has been dispatched: the eight rows must be there as soon as
        // subscribe() returns.
        QCOMPARE(model.rowCount(), 8);
        QCOMPARE(model.index(0, 0).data().toString(), qtext(first.front()));
        for (int step = 0; step < 20; ++step) {
            // Halfway through, sort field, direction and window size all change on the open
            // subscription. The window grows from 8 to 12 rows, and model and reference have to
            // agree in that very step.
            if (step == 10) {
                channel->SetSortingAndFilter(DS::FieldDescription(u"LAST"),
                                             DS::SortingDirection::DESCENDING, 12);
            }
            advance(250ms);
            compare(model);
        }
        QCOMPARE(model.rowCount(), 12);
        QVERIFY(m_reference.consistent());
        QStringList want;
        for (const auto& name : m_reference.instruments()) {
            want.append(qtext(name));
        }
        QCOMPARE(mirror.rows, want);
    }

    void theModelMayGoInsideADispatch_data() {
        QTest::addColumn<bool>("fromAHostHandler");
        QTest::newRow("a host's handler on the channel") << true;
        QTest::newRow("a slot of the model's own signal") << false;
    }
    // Run once for each row of the data function above: the model is deleted by a handler on its
    // channel, or by a slot on its own rowsInserted signal.
    void theModelMayGoInsideADispatch() {
        QFETCH(bool, fromAHostHandler);
        auto* model = new WindowModel;
        // Turns null when the model is destroyed, so the deletion can be checked without touching
        // the dead object.
        QPointer<WindowModel> watch(model);
        m_channel = sortedChain(10, u"PCTCHNG", DS::SortingDirection::DESCENDING);
        if (fromAHostHandler) {
            // Added before the model subscribes, so the handler is already on the channel when the
            // model takes it.
            m_channel->add_OnMultiUpdate(
                [&model](DS::DataStreamChannel&, const DS::MultiUpdateEventArgs&) {
                    // std::exchange clears the pointer before the deletion, so each later call
                    // deletes null, which does nothing.
                    delete std::exchange(model, nullptr);
                });
        } else {
            // The model is the context object as well as the sender, so the connection goes with
            // it, in the middle of its own signal.
            connect(model, &QAbstractItemModel::rowsInserted, model,
                    [&model] { delete std::exchange(model, nullptr); });
        }
        QVERIFY(model->subscribe(m_channel));
        advance(1000ms);
        QVERIFY(watch.isNull());
        // The channel is the host's again, unsubscribed, and works for a new model.
        QVERIFY(!m_channel->isSubscriptionOpened());
        // In the first case the deleting handler is still on the channel. It finds a null pointer
        // now, so this second model is left alone.
        WindowModel again;
        QVERIFY(again.subscribe(m_channel));
        advance(500ms);
        QVERIFY(again.rowCount() > 0);
    }

    void unsubscribingFreezesTheRowsAndGivesTheChannelBack() {
        WindowModel model;
        // Set on the channel before subscribing, so there is a queue of the host's own to compare
        // with afterwards.
        auto hostQueue = std::make_shared<DS::EventQueue>();
        m_channel = sortedChain(10, u"PCTCHNG", DS::SortingDirection::DESCENDING);
        m_channel->set_EventQueue(hostQueue);
        QVERIFY(model.subscribe(m_channel));
        // While subscribed, the channel runs on a queue other than the host's; unsubscribe() has
        // to put back the same object, not an equal one.
        QVERIFY(m_channel->get_EventQueue() != hostQueue);
        advance(500ms);
        const int rows = model.rowCount();
        model.unsubscribe();
        QCOMPARE(m_channel->get_EventQueue(), hostQueue);
        QVERIFY(!m_channel->isSubscriptionOpened());
        // Uses the market directly, then one turn of the event loop: anything the model had left
        // pending would run there and could change the rows.
        m_market->advance(1000ms);
        QCoreApplication::processEvents();
        QCOMPARE(model.rowCount(), rows);
        QVERIFY(!model.subscribe(nullptr));
        // A channel the library refuses (no instrument named) comes back as it came.
        auto refused = std::make_shared<DS::DataStreamChannel>();
        refused->set_EventQueue(hostQueue);
        refused->get_Fields()->emplace_back(u"LAST");
        // The refusal comes only after the model has been given the channel, so the host's queue
        // has to be back on it and the model must not keep hold of it.
        QVERIFY(!model.subscribe(refused));
        QCOMPARE(refused->get_EventQueue(), hostQueue);
        QVERIFY(model.channel() == nullptr);
    }
};

// Runs the tests under a QCoreApplication, so no display is needed; the item models and the
// selection work without one.
QTEST_GUILESS_MAIN(WindowModelTest)
#include "window_model_test.moc"
