// The BLAKE3 hasher of one file transfer, off the page's thread.
import { hashService, type HashRequest } from "./streamHasher";

const scope = self as unknown as Worker;
const handle = hashService((answer) => scope.postMessage(answer));
scope.onmessage = (event: MessageEvent<HashRequest>) => handle(event.data);
scope.postMessage({ kind: "ready" });
