export function processTree(root: number): number[];
export function memoryKiB(pids: number[]): { pss: number; privateDirty: number };
export function programPid(bin: string, dataDir: string): number | undefined;
