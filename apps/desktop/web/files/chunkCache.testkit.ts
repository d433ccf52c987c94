// The chunk cache under test: the in-memory IndexedDB, and Node's Blob, the one its structured clone
// takes (the test DOM's own Blob it refuses, as no engine would).
import "fake-indexeddb/auto";
import { Blob as NodeBlob } from "node:buffer";

globalThis.Blob = NodeBlob as unknown as typeof Blob;
