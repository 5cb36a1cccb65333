// WindowModel: a Qt table model over a channel's window (a sorted or plain chain, or a list),
// kept in step with its change records, so that any Qt view shows it and keeps its selection and
// scroll position while the window moves.
#pragma once

#include <QAbstractTableModel>
#include <QString>
#include <QVariant>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "norvane/channel.h"
#include "norvane/event_queue.h"
#include "norvane/window.h"

class QSocketNotifier;

namespace Norvane::Gui {

// Roles beside Qt::DisplayRole (the display text).
enum Role : int {
    // The raw value: a double for prices, a qlonglong for integers, QDate or QTime for dates and
    // times, a QString for texts; an invalid QVariant for an empty value.
    RawValueRole = Qt::UserRole + 1,
    // How the last change of a price or integer moved it: +1, -1, or 0 (unchanged, none yet,
    // other kinds).
    TickRole,
    // The instrument's last status, by name ("OK", "STALE", ...); invalid before the first.
    StatusRole,
};

// Rows are the window's positions; column 0 is the instrument, then one column per field of the
// channel, in order (with fields per position, each field once, in the order first named).
//
// Threads: the model lives on one thread, the one with the Qt event loop that it was created on
// (or moved to), and every call is made there. The channel's events are dispatched on that
// thread only, by the loop, through a socket notifier on the model's own event queue: the
// model's signals, and the handlers the host registered on the channel itself, run there, from
// the event loop, never on a library thread. Slots connected to its signals may call anything of
// the model or the channel, and may destroy the model (deleteLater is the Qt way; a plain delete
// from a slot is survived too).
class WindowModel : public QAbstractTableModel {
    Q_OBJECT

  public:
    using Channel = Data::DataStreaming::DataStreamChannel;

    explicit WindowModel(QObject* parent = nullptr);
    ~WindowModel() override;
    WindowModel(const WindowModel&) = delete;
    WindowModel& operator=(const WindowModel&) = delete;

    // Takes a channel the host configured (service, chain or list, fields, sorting, window,
    // rate) but did not subscribe: gives it an event queue of the model's own, registers the
    // model's handlers beside any of the host's, and subscribes. The rows start as the window
    // starts (empty for a chain; the first DisplayedInstruments of Syms for a list). A channel
    // subscribed before is unsubscribed first, as is any channel the model held. Returns what
    // Subscribe returned; false too for a null or disposed channel.
    bool subscribe(std::shared_ptr<Channel> channel);
    // Withdraws the subscription and lets the channel go (its own queue back, the model's
    // handlers removed); the rows stay as they were, frozen.
    void unsubscribe();

    // The channel subscribed, or null. Sorting, pausing and resuming go to it directly; the
    // records they cause arrive as any others.
    const std::shared_ptr<Channel>& channel() const { return m_channel; }
    // The window copy the rows are read from.
    const Data::DataStreaming::SortedWindow& window() const { return m_window; }
    // Runs the handlers of the events waiting now; the socket notifier calls it. Returns how many
    // events ran.
    std::size_t dispatch();

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    int columnCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation,
                        int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;
    // A view's header click: the window re-sorted by that column's field on the running
    // subscription, keeping its size (column 0, the instrument, is no field: nothing happens).
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;
    // The running subscription sorted by a field, with a window of `displayed` (-1: all);
    // sort() keeps that size. Returns false with no subscription or for no field of the model.
    bool setSorting(const QString& field, Qt::SortOrder order, int displayed);

    // The field shown in a column, empty for column 0 or outside.
    QString fieldAt(int column) const;
    // The column of a field, or -1.
    int columnOf(const QString& field) const;

  signals:
    // After each dispatch that ran events, with how many.
    void dispatched(int events);
    // The channel's error events and its chain's statuses, as the library printed them.
    void errorReported(int code, const QString& description);
    void chainStatusReported(const QString& status);

  private:
    using ChangeItem = Data::DataStreaming::ChangeItem;
    using ChangeItemList = Data::DataStreaming::ChangeItemList;

    void registerHandlers();
    void removeHandlers(Channel& channel);
    void applyChanges(const Data::DataStreaming::ChangeItemList& changes);
    // An addition or a removal, with its row signals.
    void applyOne(const ChangeItem& item);
    // Consecutive replacements, as one layout change where rows were reordered.
    void applyChangeRun(const ChangeItemList& changes, std::size_t begin, std::size_t end);
    void applyUpdate(const Data::DataStreaming::MultiUpdateEventArgs& e);
    void applyStatus(const std::u16string& instrument, Data::DataStreaming::SymStatus status);
    void markDirty(int row, int firstColumn, int lastColumn);
    // The cells changed since the last flush, as one dataChanged per row.
    void flush();
    const std::vector<int>& rowsOf(const std::u16string& instrument);

    std::shared_ptr<Channel> m_channel;
    std::shared_ptr<Data::DataStreaming::EventQueue> m_queue;
    // What the channel had before the model gave it its own.
    std::shared_ptr<Data::DataStreaming::EventQueue> m_hostQueue;
    std::unique_ptr<QSocketNotifier> m_notifier;
    // Cleared when the model goes: the handlers check it, so that a handler still running when a
    // slot destroyed the model touches nothing of it.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
    bool m_dispatching = false;
    // The window's size as last asked, for sort().
    std::int32_t m_displayed = -1;

    Data::DataStreaming::MultiChangeEventHandler m_onChange;
    Data::DataStreaming::MultiUpdateEventHandler m_onMultiUpdate;
    Data::DataStreaming::StatusEventHandler m_onStatus;
    Data::DataStreaming::ChainStatusEventHandler m_onChainStatus;
    Data::DataStreaming::GenericMessageErrorEventHandler m_onError;

    Data::DataStreaming::SortedWindow m_window;
    std::vector<std::u16string> m_fields;
    std::unordered_map<std::u16string, int> m_columns;
    std::unordered_map<std::u16string, Data::DataStreaming::SymStatus> m_statuses;
    // Per row, the first and last column changed since the last flush.
    std::unordered_map<int, std::pair<int, int>> m_dirty;
    std::unordered_map<std::u16string, std::vector<int>> m_rowsOf;
    bool m_rowsOfStale = true;
};

}  // namespace Norvane::Gui
