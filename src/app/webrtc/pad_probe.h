#pragma once
// A pad probe (or any GStreamer callback with user data) whose context is one typed object: made
// by the call that adds it, handed to the handler as a reference, deleted by GStreamer's destroy
// notify when the probe or its pad goes. The handler runs on whatever thread the pad's data flows
// on; the context is that thread's, unless its own members say otherwise.

#include <gst/gst.h>

#include <utility>

namespace korvalen::webrtc {

// The destroy notify of a context made with new Context.
template <typename Context>
void deleteContext(gpointer data) {
    delete static_cast<Context*>(data);
}

// The context type of a probe handler GstPadProbeReturn (GstPad*, GstPadProbeInfo*, Context&).
template <typename Handler>
struct ProbeContextOf;
template <typename Context>
struct ProbeContextOf<GstPadProbeReturn (*)(GstPad*, GstPadProbeInfo*, Context&)> {
    using type = Context;
};

// Adds Handle as a probe of mask on pad, with a context made from args (Context{args...}).
template <auto Handle, typename... Args>
gulong addProbe(GstPad* pad, GstPadProbeType mask, Args&&... args) {
    using Context = typename ProbeContextOf<decltype(Handle)>::type;
    return gst_pad_add_probe(
        pad, mask,
        [](GstPad* probed, GstPadProbeInfo* info, gpointer data) {
            return Handle(probed, info, *static_cast<Context*>(data));
        },
        new Context{std::forward<Args>(args)...}, deleteContext<Context>);
}

}  // namespace korvalen::webrtc
