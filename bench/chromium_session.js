// Shared by the benchmarks' browser receiver pages: the media a session asks for, as the
// application asks it, local candidates to the signalling link, and the received video's
// statistics.
'use strict';

// Video received (H.264 first), audio inactive, then the control channel (returned).
function addSessionMedia(pc) {
  const video = pc.addTransceiver('video', { direction: 'recvonly' });
  const codecs = RTCRtpReceiver.getCapabilities('video').codecs;
  const isH264 = c => c.mimeType.toLowerCase() === 'video/h264';
  video.setCodecPreferences([...codecs.filter(isH264), ...codecs.filter(c => !isH264(c))]);
  pc.addTransceiver('audio', { direction: 'inactive' });
  return pc.createDataChannel('korvalen-control');
}

// Each local candidate as a "candidate" message on ws.
function sendCandidates(pc, ws) {
  pc.onicecandidate = ev => {
    if (ev.candidate) ws.send(JSON.stringify({ type: 'candidate', candidate: ev.candidate.candidate,
      sdpMid: ev.candidate.sdpMid, sdpMLineIndex: ev.candidate.sdpMLineIndex }));
  };
}

// The received video's inbound-rtp entry of a statistics report, or null.
function inboundVideo(report) {
  let found = null;
  report.forEach(s => { if (s.type === 'inbound-rtp' && s.kind === 'video') found = s; });
  return found;
}
