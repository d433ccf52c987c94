// The voice encoder worker: one per recording.
import { createMp3Encoder, type EncoderMessage } from "./mp3Encoder";

const scope = self as unknown as Worker;
const handle = createMp3Encoder((answer) => scope.postMessage(answer));
scope.onmessage = (event: MessageEvent<EncoderMessage>) => void handle(event.data);
