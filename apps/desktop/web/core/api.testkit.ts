// The dialog tests' stand-in for the chat server: the page's `apiRequest` replaced by a mock that
// every test starts afresh. Import it before the modules under test.
import { beforeEach, vi } from "vitest";

const mocked = vi.hoisted(() => ({ apiRequest: vi.fn() }));

vi.mock("./api", async (original) => ({
  ...(await original<typeof import("./api")>()),
  apiRequest: mocked.apiRequest,
}));

export const apiRequest = mocked.apiRequest;

beforeEach(() => {
  apiRequest.mockReset();
});
