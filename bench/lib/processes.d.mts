export function processTree(root: number): number[];
export function memoryKiB(pids: number[]): { pss: number; privateDirty: number };
export function programPid(bin: string, dataDir: string): number | undefined;
export function processRole(pid: number): string;
export interface MemoryKinds {
  file: number;
  mallocMain: number;
  mallocThreads: number;
  anonymous: number;
  shared: number;
  other: number;
}
export function memoryKinds(pid: number): MemoryKinds;
