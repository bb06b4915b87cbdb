import { createRoot } from 'react-dom/client';
import '../components';
import { App } from './App';

createRoot(document.getElementById('app')!).render(<App />);
