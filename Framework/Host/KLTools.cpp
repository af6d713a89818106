/*
 * Each function reads the module-wide tools pointer anew on every call and passes on the helper
 * that the library hands out, so nothing is cached here. Product info and the logger are requested
 * with false, the other helpers with true.
 */
#include "KLTools.h"

IKLStringHelper* KLToolsStringHelper() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetStringHelper(true) : nullptr;
}

IKLTranslator* KLToolsTranslator() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetTranslator(true) : nullptr;
}

IKLProductInfo* KLToolsProductInfo() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetProductInfo(false) : nullptr;
}

IKLLogger* KLToolsLogger() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetLogger(false) : nullptr;
}

IKLWaitMessageFactory* KLToolsWaitMessageFactory() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetWaitMessageFactory(true) : nullptr;
}

IKLDateHelper* KLToolsDateHelper() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetDateHelper(true) : nullptr;
}

IKLFileSystemHelper* KLToolsFileSystemHelper() {
    IKLTools* tools = KLToolsPointer();
    return tools ? tools->GetFileSystemHelper(true) : nullptr;
}
