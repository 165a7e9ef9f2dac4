/*
 * Adds one method at run time to the class of the application's delegate, through the Objective-C
 * runtime's C functions; on other platforms the call is empty.
 */
#include "app_delegate.h"

#ifdef __APPLE__
#include <objc/message.h>
#include <objc/runtime.h>
#endif

namespace korvalen::host {

#ifdef __APPLE__
namespace {
BOOL supportsSecureRestorableState(id, SEL, id) { return YES; }
}  // namespace

void installAppDelegateAnswers() {
    // objc_msgSend has to be called through a pointer of the method's own signature, which decides
    // how arguments and result are passed.
    auto send = reinterpret_cast<id (*)(id, SEL)>(objc_msgSend);
    id application = send(reinterpret_cast<id>(objc_getClass("NSApplication")), sel_registerName("sharedApplication"));
    id delegate = application ? send(application, sel_registerName("delegate")) : nullptr;
    if (!delegate) return;
    // "c@:@": BOOL (a signed char on x86_64), self, _cmd, the NSApplication argument.
    class_addMethod(object_getClass(delegate), sel_registerName("applicationSupportsSecureRestorableState:"),
                    reinterpret_cast<IMP>(supportsSecureRestorableState), "c@:@");
}
#else
void installAppDelegateAnswers() {}
#endif

}  // namespace korvalen::host
