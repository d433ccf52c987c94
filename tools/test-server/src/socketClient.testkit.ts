// A client of the server's WebSocket for tests: an authenticated socket makes its user count as online.
import { create, fromBinary, toBinary } from "@bufbuild/protobuf";
import { WebSocket } from "ws";
import { EnvelopeSchema } from "./generated/velmio/v1/envelope_pb.js";

/** Opens a socket authenticated with `accessToken`, so its user counts as online; answers its closer. */
export async function connectSocket(apiBase: string, accessToken: string): Promise<() => Promise<void>> {
  const ws = new WebSocket(apiBase.replace(/^http/, "ws") + "/ws", { origin: "velmio://localhost" });
  const closed = new Promise<void>((resolve) => ws.on("close", () => resolve()));
  await new Promise<void>((resolve, reject) => {
    ws.on("error", reject);
    ws.on("open", () =>
      ws.send(
        toBinary(
          EnvelopeSchema,
          create(EnvelopeSchema, {
            protocolVersion: 1,
            body: { case: "authenticate", value: { accessToken } },
          } as never),
        ),
      ),
    );
    ws.on("message", (data) => {
      if (fromBinary(EnvelopeSchema, new Uint8Array(data as Buffer)).body.case === "authenticated") resolve();
    });
  });
  return async () => {
    ws.close();
    await closed;
  };
}
