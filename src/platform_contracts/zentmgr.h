// The realtime manager library: the realtime service and the chain manager, the objects they
// hand out, and the two callback interfaces through which they call their clients back.
// Virtual operations are in the library's binding order; reservedN() stand for operations of the
// library that this system never calls.
#pragma once

#include <cstdint>

#include "dsstringlist.h"
#include "orratools.h"

class IRealtimeAggregator {
  public:
    virtual void putActive(bool bActive) = 0;
    virtual bool isActive() = 0;
    virtual bool isUpdateMultiSymMode() = 0;
    virtual void putUpdateMultiSymMode(bool bMulti) = 0;
    virtual void release() = 0;

  protected:
    virtual ~IRealtimeAggregator() = default;
};

class IChainElementsObserver {
  public:
    virtual void putActive(bool bActive) = 0;
    virtual void reserved0() = 0;
    virtual void release() = 0;

  protected:
    virtual ~IChainElementsObserver() = default;
};

// The fields of one instrument. Texts are never null.
class ListPairFieldValueAccessor {
  public:
    virtual void reserved0() = 0;
    virtual bool moveFirst() = 0;
    virtual bool moveNext() = 0;
    virtual void reserved1() = 0;
    virtual const char16_t* getFieldName() = 0;
    virtual const char16_t* getFormattedValue() = 0;
    virtual const ORRA_Value& getRawValue() = 0;
    virtual void release() = 0;

  protected:
    virtual ~ListPairFieldValueAccessor() = default;
};

// The instruments of one multi-instrument update, each with its field list. The field lists it
// hands out belong to the map and are not released.
class MapInstrumentToFieldValueAccessor {
  public:
    virtual void reserved0() = 0;
    virtual ListPairFieldValueAccessor* getFirstFieldList() = 0;
    virtual ListPairFieldValueAccessor* getNextFieldList() = 0;
    virtual bool isEmptyMap() = 0;
    virtual ListPairFieldValueAccessor* findFieldList(const char16_t* lpwInstrument) = 0;
    virtual const char16_t* getCurrentInstrument() = 0;

  protected:
    virtual ~MapInstrumentToFieldValueAccessor() = default;
};

// Implemented by the client; called by the realtime service on its own threads.
class IVelaRealtimeClient {
  public:
    virtual void update(const char16_t* lpwInstrument,
                        ListPairFieldValueAccessor* pListFieldAndValue) = 0;
    virtual void updateMulti(
        MapInstrumentToFieldValueAccessor* pMapMultiInstrument_FieldAndValue) = 0;
    virtual void status(const char16_t* lpwInstrument, std::int32_t status) = 0;
    virtual void genericMessageError(std::int32_t errorcode, const char16_t* lpwDescription) = 0;
    virtual bool isSorting() = 0;
    virtual void addInternalListSymsForSorting(IDSStringListAccessor* pListSYMs) = 0;
    virtual IRealtimeAggregator* getRealtimeAggregator() = 0;
    virtual void setRealtimeAggregator(IRealtimeAggregator* pIRA) = 0;
    virtual ~IVelaRealtimeClient() = default;
    virtual void putActive(bool bActive) = 0;
    virtual bool isActive() = 0;
    virtual bool isUpdateMultiSymMode() = 0;
    virtual void putUpdateMultiSymMode(bool bMulti) = 0;

  protected:
    IVelaRealtimeClient() = default;
    IVelaRealtimeClient(const IVelaRealtimeClient&) = default;
    IVelaRealtimeClient& operator=(const IVelaRealtimeClient&) = default;
};

// Implemented by the client; called by the chain manager on its own threads.
class IVelaChainManagerClient {
  public:
    virtual void add(const char16_t* lpwSYM, std::int32_t nPos) = 0;
    virtual void change(const char16_t* lpwOldSYM, const char16_t* lpwNewSYM,
                        std::int32_t nPos) = 0;
    virtual void remove(const char16_t* lpwRemovedSYM, std::int32_t nPos) = 0;
    virtual void isChain(bool bIsChain, std::int32_t nPos, std::int32_t nStatus) = 0;
    virtual IChainElementsObserver* getChainElementsObserver() = 0;
    virtual void setChainElementsObserver(IChainElementsObserver* pCEO) = 0;

  protected:
    IVelaChainManagerClient() = default;
    IVelaChainManagerClient(const IVelaChainManagerClient&) = default;
    IVelaChainManagerClient& operator=(const IVelaChainManagerClient&) = default;
    ~IVelaChainManagerClient() = default;
};

class IVelaRealtime {
  public:
    virtual bool subscribeList(IVelaRealtimeClient* pClient, const char16_t* lpwService,
                               const char16_t* lpwServiceName, const char16_t* lpwMode,
                               IDSStringListAccessor* pInstruments,
                               IDSStringListAccessor* pFields) = 0;
    virtual bool subscribeSingle(IVelaRealtimeClient* pClient, const char16_t* lpwService,
                                 const char16_t* lpwServiceName, const char16_t* lpwMode,
                                 const char16_t* lpwInstrument, IDSStringListAccessor* pFields) = 0;
    virtual void reserved0() = 0;
    virtual void reserved1() = 0;
    virtual void reserved2() = 0;
    // bReplaced: true when a chain member is replaced, false when it is removed.
    virtual bool unsubscribeSingle(IVelaRealtimeClient* pClient, const char16_t* lpwInstrument,
                                   bool bReplaced) = 0;
    // Once it returns, no call reaches the client.
    virtual bool removeClient(IVelaRealtimeClient* pClient) = 0;
    virtual void pauseClient(IVelaRealtimeClient* pClient) = 0;
    virtual void resumeClient(IVelaRealtimeClient* pClient) = 0;
    // The caller releases the result once.
    virtual ListPairFieldValueAccessor* getCurrentFields(IVelaRealtimeClient* pClient,
                                                         const char16_t* lpwInstrument,
                                                         bool bAllFields) = 0;
    virtual IRealtimeAggregator* addClient(IVelaRealtimeClient* pClient) = 0;

  protected:
    virtual ~IVelaRealtime() = default;
};

class IVelaChainManager {
  public:
    virtual bool openChain(IVelaChainManagerClient* pChainClient, IVelaRealtimeClient* pClient,
                           const char16_t* lpwService, const char16_t* lpwChain,
                           std::int32_t nBeginIndex, std::int32_t nCount) = 0;
    virtual bool openChainWithRepetition(IVelaChainManagerClient* pChainClient,
                                         IVelaRealtimeClient* pClient, const char16_t* lpwService,
                                         const char16_t* lpwChain,
                                         std::int32_t nBeginRepetitionIndex,
                                         std::int32_t nRepetitionElements) = 0;
    virtual void reserved0() = 0;
    // Once it returns, no call reaches the chain client.
    virtual bool removeChainClient(IVelaChainManagerClient* pChainClient) = 0;
    virtual void pauseChainClient(IVelaChainManagerClient* pChainClient) = 0;
    virtual void resumeChainClient(IVelaChainManagerClient* pChainClient) = 0;
    virtual IChainElementsObserver* addChainClient(IVelaChainManagerClient* pChainClient) = 0;

  protected:
    virtual ~IVelaChainManager() = default;
};

// Entry points of the library. Callers ask at every use; the result is never null and is the
// same object for the same rate.
IVelaRealtime* Get_VelaRealtime(std::int32_t nUpdateRate);
IVelaChainManager* Get_VelaChainManager();
