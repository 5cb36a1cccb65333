// The window model: the channel's records turned into Qt's row signals as they come, so that a
// view's selection and scroll position follow the rows; updates become dataChanged of the cells
// they touched, one per row and dispatch.
#include "norvane/gui/window_model.h"

#include <QDate>
#include <QPointer>
#include <QSocketNotifier>
#include <QTime>
#include <algorithm>
#include <utility>

#include "norvane/printing.h"

namespace Norvane::Gui {

namespace DS = Data::DataStreaming;

namespace {

// Keeps a copy of a channel's window and turns each change to it into the signals Qt views expect:
// row insertions and removals, layout changes, or dataChanged. subscribe() rebuilds columns and
// starting rows, then ties the model's queue to the Qt loop; from there the socket notifier calls
// dispatch(), whose handlers edit m_window and gather touched cells in m_dirty until flush()
// signals them. data() answers from m_window and m_statuses. A slot may destroy the model during a
// signal, so dispatch(), applyChanges() and flush() each hold their own copy of m_alive and test
// it before going on.
QString qtext(const std::u16string& text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

QString qtext(const DS::Text& text) {
    return text ? qtext(*text) : QString();
}

// Returns a reference to avoid copying, so it lasts only as long as the text does; a null text
// gives the static empty string, which stays valid.
const std::u16string& nameOf(const DS::Text& text) {
    static const std::u16string empty;
    return text ? *text : empty;
}

// Gives each kind of value the QVariant type the header promises for RawValueRole. std::int64_t is
// long on some platforms, so naming qlonglong keeps the stored type the same on all of them.
QVariant rawValue(const DS::RawFieldValue& value) {
    struct Visitor {
        QVariant operator()(std::monostate) const { return {}; }
        QVariant operator()(double v) const { return v; }
        QVariant operator()(std::int64_t v) const { return QVariant::fromValue<qlonglong>(v); }
        QVariant operator()(const std::u16string& v) const { return qtext(v); }
        QVariant operator()(const DS::OnlyDate& v) const {
            return QDate(v.year(), v.month(), v.day());
        }
        QVariant operator()(const DS::OnlyTime& v) const {
            return QTime(v.hour(), v.minute(), v.second());
        }
    };
    return std::visit(Visitor{}, value);
}

int tickOf(DS::TickValue tick) {
    switch (tick) {
        case DS::TickValue::TICK_UP:
            return 1;
        case DS::TickValue::TICK_DOWN:
            return -1;
        default:
            return 0;
    }
}

}  // namespace

WindowModel::WindowModel(QObject* parent) : QAbstractTableModel(parent) {}

// The flag is cleared before anything is torn down, so a handler still on the stack sees it.
// unsubscribe() then takes the handlers, which capture this, off a channel the host may go on
// using.
WindowModel::~WindowModel() {
    *m_alive = false;
    unsubscribe();
}

bool WindowModel::subscribe(std::shared_ptr<Channel> channel) {
    unsubscribe();
    if (channel == nullptr || channel->isDisposed()) {
        return false;
    }
    channel->Unsubscribe();

    // Columns and rows are replaced inside one reset, so a view never sees new columns over old
    // rows. The reset also drops the view's persistent indexes, which would have no meaning for
    // another channel.
    beginResetModel();
    m_fields.clear();
    m_columns.clear();
    // Column 0 is the instrument, so a field's column is its place in m_fields plus one. emplace
    // refuses a name already there: LAST, BID followed by BID, ASK gives LAST 1, BID 2, ASK 3.
    auto addField = [this](const DS::FieldDescription& field) {
        const std::u16string& name = nameOf(field.FieldName);
        if (m_columns.emplace(name, static_cast<int>(m_fields.size()) + 1).second) {
            m_fields.push_back(name);
        }
    };
    for (const DS::FieldDescription& field : *channel->get_Fields()) {
        addField(field);
    }
    for (const DS::FieldList& fields : *channel->get_FieldsPerSym()) {
        for (const DS::FieldDescription& field : fields) {
            addField(field);
        }
    }
    // A list's window starts as its first instruments; a chain's starts empty and fills from its
    // records.
    std::vector<std::u16string> initial;
    // A channel with both Sym and Syms set counts as a chain and starts empty.
    const bool list = channel->get_Sym().empty() && !channel->get_Syms()->empty();
    if (list) {
        // The window size limits the starting rows only when a sorted field is set: with 8
        // instruments and a size of 5, five rows if sorted, eight if not.
        const std::int32_t displayed =
            channel->get_SortedField() != nullptr ? channel->get_DisplayedInstruments() : -1;
        for (const DS::Text& sym : *channel->get_Syms()) {
            // std::cmp_greater_equal compares true values, so a size of -1 would stop the loop at
            // once; testing the sign first makes it mean no limit.
            if (displayed >= 0 && std::cmp_greater_equal(initial.size(), displayed)) {
                break;
            }
            initial.push_back(nameOf(sym));
        }
    }
    m_window.reset(std::move(initial));
    m_statuses.clear();
    m_dirty.clear();
    m_rowsOfStale = true;
    endResetModel();

    m_channel = std::move(channel);
    m_displayed = m_channel->get_DisplayedInstruments();
    m_queue = std::make_shared<DS::EventQueue>();
    // Read before the next line replaces it, since unsubscribe() has to hand this queue back.
    m_hostQueue = m_channel->get_EventQueue();
    m_channel->set_EventQueue(m_queue);
    registerHandlers();
    // Handlers and notifier are in place before Subscribe, so events it queues straight away have
    // somewhere to go.
    m_notifier = std::make_unique<QSocketNotifier>(m_queue->fd(), QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { dispatch(); });
    // A refusal gives the channel back but does not undo the reset: the new columns and starting
    // rows stay in the model.
    if (!m_channel->Subscribe()) {
        unsubscribe();  // refused: the channel is the host's again, as it came
        return false;
    }
    return true;
}

// Does nothing when no channel is held, which lets subscribe() and the destructor call it without
// asking.
void WindowModel::unsubscribe() {
    if (m_channel == nullptr) {
        return;
    }
    // Nothing of the subscription runs after this, not even what waits in the queue. A notifier
    // whose signal is running (this is a dispatch's slot) goes once that returns.
    if (m_dispatching) {
        // Disabled so it cannot fire again before its deferred deletion; release() leaves the
        // pointer empty, so the reset below finds nothing to delete.
        m_notifier->setEnabled(false);
        m_notifier.release()->deleteLater();
    }
    m_notifier.reset();
    // m_channel is emptied first, so a call that comes back here during the teardown returns at
    // the top. The local pointer keeps the channel alive until its handlers and queue are
    // restored.
    const std::shared_ptr<Channel> channel = std::exchange(m_channel, nullptr);
    channel->Unsubscribe();
    removeHandlers(*channel);
    channel->set_EventQueue(std::exchange(m_hostQueue, nullptr));
    // Drops only the model's hold; a dispatch() in progress has its own and can finish with the
    // queue.
    m_queue.reset();
    m_dirty.clear();
}

void WindowModel::registerHandlers() {
    // Each handler checks that the model is still there: a slot may have destroyed it while an
    // earlier record of the same event was being signalled.
    const std::weak_ptr<bool> alive = m_alive;
    // False both when the flag has gone with the model and when it is still there but cleared, as
    // happens while dispatch() holds a copy.
    auto live = [alive] {
        const std::shared_ptr<bool> flag = alive.lock();
        return flag != nullptr && *flag;
    };
    // The handlers are kept as members because removeHandlers() must pass these same objects to
    // take them off.
    m_onChange = [this, live](Channel&, const DS::MultiChangeEventArgs& e) {
        if (live() && e.MultiChangeList != nullptr) {
            applyChanges(*e.MultiChangeList);
        }
    };
    m_onMultiUpdate = [this, live](Channel&, const DS::MultiUpdateEventArgs& e) {
        if (live() && e.SYMsAndFieldsAndValues != nullptr) {
            applyUpdate(e);
        }
    };
    m_onStatus = [this, live](Channel&, const DS::StatusEventArgs& e) {
        if (live()) {
            applyStatus(nameOf(e.Instrument), e.Status);
        }
    };
    m_onChainStatus = [this, live](Channel&, const DS::ChainStatusEventArgs& e) {
        if (live()) {
            emit chainStatusReported(QString::fromStdString(DS::ToString(e.Status)));
        }
    };
    m_onError = [this, live](Channel&, const DS::GenericMessageErrorEventArgs& e) {
        if (live()) {
            emit errorReported(e.ErrorCode, qtext(e.Description));
        }
    };
    m_channel->add_OnMultiChange(m_onChange);
    m_channel->add_OnMultiUpdate(m_onMultiUpdate);
    m_channel->add_OnStatus(m_onStatus);
    m_channel->add_OnChainStatus(m_onChainStatus);
    m_channel->add_OnGenericMessageError(m_onError);
}

// Takes the channel as an argument because unsubscribe() has already emptied m_channel by then.
void WindowModel::removeHandlers(Channel& channel) {
    channel.remove_OnMultiChange(m_onChange);
    channel.remove_OnMultiUpdate(m_onMultiUpdate);
    channel.remove_OnStatus(m_onStatus);
    channel.remove_OnChainStatus(m_onChainStatus);
    channel.remove_OnGenericMessageError(m_onError);
}

std::size_t WindowModel::dispatch() {
    if (m_queue == nullptr) {
        return 0;
    }
    // Held here: a slot may destroy the model, and with it the model's hold on the queue, while
    // the queue is running its handlers.
    const std::shared_ptr<DS::EventQueue> queue = m_queue;
    const std::shared_ptr<bool> alive = m_alive;
    // Tells unsubscribe() that the notifier's signal may be on the stack, so the notifier must not
    // be deleted at once.
    m_dispatching = true;
    const std::size_t ran = queue->dispatch();
    // With the model gone, only locals may be touched from here on.
    if (!*alive) {
        return ran;
    }
    m_dispatching = false;
    // Flushing after the whole queue has run merges several updates of a row into one dataChanged.
    // Its slots may destroy the model too, so the flag is tested again below.
    flush();
    if (ran > 0 && *alive) {
        emit dispatched(static_cast<int>(ran));
    }
    return ran;
}

void WindowModel::applyChanges(const DS::ChangeItemList& changes) {
    // Rows are about to move: what changed so far is told at the rows it changed.
    flush();
    const std::shared_ptr<bool> alive = m_alive;
    // Records are applied in list order, with neighbouring replacements taken together: CHANGE,
    // CHANGE, ADD, CHANGE becomes a run of two, one addition, then a run of one.
    for (std::size_t at = 0; at < changes.size() && *alive;) {
        if (changes[at].Action == DS::ActionType::CHANGE_ITEM) {
            std::size_t end = at;
            while (end < changes.size() && changes[end].Action == DS::ActionType::CHANGE_ITEM) {
                ++end;
            }
            applyChangeRun(changes, at, end);
            at = end;
        } else {
            applyOne(changes[at++]);
        }
    }
}

void WindowModel::applyChangeRun(const DS::ChangeItemList& changes, std::size_t begin,
                                 std::size_t end) {
    // The engine tells a re-sort, and every reordering inside the window, as instruments
    // replaced in place; the chain manager tells a member's insertion or removal inside the
    // chain the same way. Where an instrument of the window lands on another of these rows, the
    // run is told as a layout change in which each persistent index (a selection, the current
    // cell) goes where its instrument went, as a sorting proxy does; otherwise each row simply
    // changed.
    const ChangeItemList run(changes.begin() + static_cast<std::ptrdiff_t>(begin),
                             changes.begin() + static_cast<std::ptrdiff_t>(end));
    // The instrument of each touched row before the run and after it, worked out without changing
    // m_window, because Qt must hear of a layout change before it happens.
    std::unordered_map<int, std::u16string> before;
    std::unordered_map<int, std::u16string> after;
    for (const ChangeItem& item : run) {
        if (item.Index < 0 || std::cmp_greater_equal(item.Index, m_window.size())) {
            continue;  // does not fit; the copy leaves it out
        }
        const std::u16string& held = m_window.instruments()[static_cast<std::size_t>(item.Index)];
        // try_emplace keeps the first entry, so a row replaced twice, A by B and then B by C, has
        // A in before and C in after. An item whose previous instrument is not what the row holds
        // by then changes nothing.
        before.try_emplace(item.Index, held);
        const auto current = after.try_emplace(item.Index, held).first;
        if (current->second == nameOf(item.strPreviousInstrument)) {
            current->second = nameOf(item.strInstrument);
        }
    }
    // Where each instrument ends up. For rows A, B, C turned into B, C, A, landed is A 2, B 0, C
    // 1, so a selection on row 0 has to move to row 2.
    std::unordered_map<std::u16string, int> landed;
    for (const auto& [row, instrument] : after) {
        landed.emplace(instrument, row);
    }
    bool reordered = false;
    for (const auto& [row, instrument] : before) {
        // An instrument that lands nowhere has left the window and does not count as moved: A
        // replaced by a newcomer D is a plain row change.
        const auto went = landed.find(instrument);
        reordered = reordered || (went != landed.end() && went->second != row);
    }
    m_rowsOfStale = true;
    if (!reordered) {
        m_window.apply(run);
        // Every cell of a replaced row now belongs to another instrument, so the whole row is
        // marked, from column 0 to the last field.
        for (const auto& [row, instrument] : after) {
            markDirty(row, 0, static_cast<int>(m_fields.size()));
        }
        // Flushed at once, because the next record in the list may insert or remove rows and shift
        // these numbers.
        flush();
        return;
    }

    // Has to come before m_window changes, since views and proxies save their positions on this
    // signal.
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    if (!*m_alive) {
        return;
    }
    m_window.apply(run);
    // All at once: two instruments that swap rows would otherwise meet on one.
    QModelIndexList from;
    QModelIndexList to;
    for (const QModelIndex& held : persistentIndexList()) {
        const auto was = before.find(held.row());
        // Rows outside the run did not move, so their indexes stay as they are.
        if (was == before.end()) {
            continue;
        }
        const auto went = landed.find(was->second);
        // When an instrument has left the window, its index keeps its row and now points at the
        // replacement.
        if (went != landed.end() && went->second != held.row()) {
            from.append(held);
            to.append(index(went->second, held.column()));
        }
    }
    changePersistentIndexList(from, to);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void WindowModel::applyOne(const ChangeItem& item) {
    const std::vector<std::u16string>& rows = m_window.instruments();
    // Taken before apply() changes the window. An addition may use an index equal to the size,
    // which appends; a removal must lie below it.
    const int size = static_cast<int>(rows.size());
    const int index = item.Index;
    const DS::ChangeItemList one{item};
    m_rowsOfStale = true;
    // The checks come before the row signals because Qt trusts them: announcing a row that the
    // window then refuses would leave views with a wrong row count. For the same reason apply()
    // sits between begin and end, as rowCount() reads m_window.
    if (item.Action == DS::ActionType::ADD_ITEM && index >= 0 && index <= size) {
        beginInsertRows(QModelIndex(), index, index);
        m_window.apply(one);
        endInsertRows();
    } else if (item.Action == DS::ActionType::REMOVE_ITEM && index >= 0 && index < size &&
               rows[static_cast<std::size_t>(index)] == nameOf(item.strInstrument)) {
        beginRemoveRows(QModelIndex(), index, index);
        m_window.apply(one);
        endRemoveRows();
    } else {
        m_window.apply(one);  // does not fit: the copy says so and leaves it out
    }
}

// Rebuilt on first use after rows changed, so bursts of value updates share one index. An
// instrument can hold several rows: A, B, A gives A rows 0 and 2. The reference returned is good
// until the next rebuild.
const std::vector<int>& WindowModel::rowsOf(const std::u16string& instrument) {
    if (m_rowsOfStale) {
        m_rowsOf.clear();
        const std::vector<std::u16string>& rows = m_window.instruments();
        for (std::size_t j = 0; j < rows.size(); ++j) {
            m_rowsOf[rows[j]].push_back(static_cast<int>(j));
        }
        m_rowsOfStale = false;
    }
    static const std::vector<int> none;
    const auto found = m_rowsOf.find(instrument);
    return found == m_rowsOf.end() ? none : found->second;
}

void WindowModel::applyUpdate(const DS::MultiUpdateEventArgs& e) {
    // The window takes the whole update first; the loop below only works out which cells to
    // signal.
    m_window.apply(e);
    for (const auto& [instrument, fields] : *e.SYMsAndFieldsAndValues) {
        const std::vector<int>& rows = rowsOf(nameOf(instrument));
        if (rows.empty()) {
            continue;
        }
        int first = -1;
        int lastColumn = -1;
        for (const auto& [description, value] : fields) {
            const auto column = m_columns.find(nameOf(description.FieldName));
            // Fields without a column are skipped, and an instrument with none of the model's
            // fields marks nothing.
            if (column != m_columns.end()) {
                first = first < 0 ? column->second : std::min(first, column->second);
                lastColumn = std::max(lastColumn, column->second);
            }
        }
        // One span covers the touched columns: updates in columns 2 and 4 mark 2 to 4, including
        // the unchanged 3.
        if (first >= 0) {
            for (const int row : rows) {
                markDirty(row, first, lastColumn);
            }
        }
    }
}

void WindowModel::applyStatus(const std::u16string& instrument, DS::SymStatus status) {
    // Stored even when the instrument has no row, so its status is ready if it enters the window
    // later.
    m_statuses[instrument] = status;
    for (const int row : rowsOf(instrument)) {
        // data() answers StatusRole in every column, so the whole row is marked.
        markDirty(row, 0, static_cast<int>(m_fields.size()));
    }
}

// Widens the row's span instead of adding a second one: 2 to 3 followed by 5 to 5 becomes 2 to 5.
void WindowModel::markDirty(int row, int firstColumn, int lastColumn) {
    const auto [cells, added] = m_dirty.try_emplace(row, firstColumn, lastColumn);
    if (!added) {
        cells->second.first = std::min(cells->second.first, firstColumn);
        cells->second.second = std::max(cells->second.second, lastColumn);
    }
}

void WindowModel::flush() {
    if (m_dirty.empty()) {
        return;
    }
    // Moved to a local list before signalling, so a slot that leads back to markDirty() or flush()
    // cannot disturb this loop. Sorting gives ascending rows, which the hash map does not.
    std::vector<std::pair<int, std::pair<int, int>>> dirty(m_dirty.begin(), m_dirty.end());
    m_dirty.clear();
    std::sort(dirty.begin(), dirty.end());
    const std::shared_ptr<bool> alive = m_alive;
    for (const auto& [row, columns] : dirty) {
        if (!*alive) {
            return;
        }
        // A slot run for an earlier row may have shortened the window.
        if (row < rowCount()) {
            emit dataChanged(index(row, columns.first), index(row, columns.second));
        }
    }
}

// The table is flat, so a valid parent has no children; columnCount() follows the same rule.
int WindowModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_window.size());
}

int WindowModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : static_cast<int>(m_fields.size()) + 1;
}

QVariant WindowModel::data(const QModelIndex& index, int role) const {
    // Rejects indexes that are out of range or from another model, so the lookups below stay
    // within bounds.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) {
        return {};
    }
    const DS::SortedWindow::Row& row = m_window.rows()[static_cast<std::size_t>(index.row())];
    if (role == StatusRole) {
        const auto found = m_statuses.find(row.instrument);
        return found == m_statuses.end() ? QVariant()
                                         : QString::fromStdString(DS::ToString(found->second));
    }
    if (index.column() == 0) {
        return role == Qt::DisplayRole || role == RawValueRole ? QVariant(qtext(row.instrument))
                                                               : QVariant();
    }
    const DS::SortedWindow::Cell* cell =
        row.field(m_fields[static_cast<std::size_t>(index.column() - 1)]);
    // A row without a cell for this field gives an invalid QVariant, which views show as blank.
    if (cell == nullptr) {
        return {};
    }
    switch (role) {
        case Qt::DisplayRole:
            return qtext(cell->value.FormattedValue);
        case RawValueRole:
            return rawValue(cell->value.RawValue);
        case TickRole:
            return tickOf(cell->tick);
        default:
            return {};
    }
}

QVariant WindowModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (role != Qt::DisplayRole) {
        return {};
    }
    if (orientation == Qt::Vertical) {
        return section + 1;
    }
    if (section == 0) {
        return QStringLiteral("Instrument");
    }
    return section > 0 && section <= static_cast<int>(m_fields.size()) ? fieldAt(section)
                                                                       : QVariant();
}

QHash<int, QByteArray> WindowModel::roleNames() const {
    // Starts from the base class's names, so the standard roles stay reachable by name.
    QHash<int, QByteArray> names = QAbstractTableModel::roleNames();
    names.insert(RawValueRole, "rawValue");
    names.insert(TickRole, "tick");
    names.insert(StatusRole, "status");
    return names;
}

void WindowModel::sort(int column, Qt::SortOrder order) {
    setSorting(fieldAt(column), order, m_displayed);
}

bool WindowModel::setSorting(const QString& field, Qt::SortOrder order, int displayed) {
    // Field columns start at 1 and an unknown name gives -1, so one test covers it. It comes
    // before m_displayed is stored, so a refused call leaves the remembered size alone.
    if (m_channel == nullptr || columnOf(field) < 1) {
        return false;
    }
    m_displayed = displayed;
    m_channel->SetSortingAndFilter(DS::FieldDescription(field.toStdU16String()),
                                   order == Qt::AscendingOrder ? DS::SortingDirection::ASCENDING
                                                               : DS::SortingDirection::DESCENDING,
                                   displayed);
    return true;
}

QString WindowModel::fieldAt(int column) const {
    return column > 0 && column <= static_cast<int>(m_fields.size())
               ? qtext(m_fields[static_cast<std::size_t>(column - 1)])
               : QString();
}

// The inverse of fieldAt() for the model's fields.
int WindowModel::columnOf(const QString& field) const {
    const auto found = m_columns.find(field.toStdU16String());
    return found == m_columns.end() ? -1 : found->second;
}

}  // namespace Norvane::Gui
