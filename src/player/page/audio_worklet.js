// The sound's render side: the source of the AudioWorklet processor, which audio_player.js hands
// to the context as text (the page is one document: the worklet cannot be fetched from a file).
// The processor owns a ring of two seconds per channel indexed by the context's sample frame: the
// main thread writes each chunk where it is due, the render thread plays whatever is at the
// current frame and clears it, so a missing chunk is silence of its own length and never shifts
// the chunks after it.
function soundWorkletMain() {
  const RING_SECONDS = 2;
  const CHANNELS = 2;

  class VistrelSoundProcessor extends AudioWorkletProcessor {
    constructor() {
      super();
      this.size = Math.ceil(sampleRate * RING_SECONDS);
      this.ring = Array.from({ length: CHANNELS }, () => new Float32Array(this.size));
      this.filledUntil = 0; // the last frame any chunk reached, to count silent quanta in a stream
      this.silentQuanta = 0;
      this.port.onmessage = (event) => this.take(event.data);
    }

    take(message) {
      const { start, channels, samples } = message;
      const frames = Math.floor(samples.length / channels);
      // Only what lies between now and the ring's end; the past is gone, the far future would wrap.
      const first = Math.max(0, currentFrame - start);
      const last = Math.min(frames, currentFrame + this.size - start);
      for (let c = 0; c < CHANNELS; c += 1) {
        const source = Math.min(c, channels - 1); // a mono sender is heard on both sides
        const ring = this.ring[c];
        for (let i = first; i < last; i += 1) ring[(start + i) % this.size] = samples[i * channels + source];
      }
      if (last > first) this.filledUntil = Math.max(this.filledUntil, start + last);
    }

    process(_inputs, outputs) {
      const output = outputs[0];
      const length = output[0].length;
      const at = currentFrame % this.size;
      for (let c = 0; c < output.length; c += 1) {
        const ring = this.ring[Math.min(c, CHANNELS - 1)];
        const out = output[c];
        for (let i = 0; i < length; i += 1) {
          const index = (at + i) % this.size;
          out[i] = ring[index];
        }
      }
      for (const ring of this.ring) {
        for (let i = 0; i < length; i += 1) ring[(at + i) % this.size] = 0;
      }
      // A quantum inside the stream's span that nothing filled is a gap the main thread counts.
      if (this.filledUntil > currentFrame + length && output[0].every((v) => v === 0)) this.silentQuanta += 1;
      if (currentFrame % (sampleRate | 0) < length && this.silentQuanta) {
        this.port.postMessage({ silentQuanta: this.silentQuanta });
        this.silentQuanta = 0;
      }
      return true;
    }
  }

  registerProcessor("vistrel-sound", VistrelSoundProcessor);
}
